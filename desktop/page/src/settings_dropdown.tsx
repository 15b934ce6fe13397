// A drop-down choice of the Settings view: the system's own select control.
export function Dropdown(p: {
  label: string;
  options: { value: string; text: string }[];
  value: string;
  choose: (value: string) => void;
}) {
  // A choice comes as an input event, a change event or both; each choice is passed on once.
  const pick = (e: Event) => {
    const el = e.target as HTMLSelectElement;
    const v = el.value;
    // The shown choice follows the state, not the press: a choice that changes nothing snaps back.
    el.value = p.value;
    if (v !== p.value) p.choose(v);
  };
  return (
    <select class="dropdown" aria-label={p.label} value={p.value} onInput={pick} onChange={pick}>
      {p.options.map((o) => (
        <option key={o.value} value={o.value} selected={o.value === p.value} class={o.value === p.value ? "option-on" : undefined}>
          {o.text}
        </option>
      ))}
    </select>
  );
}
