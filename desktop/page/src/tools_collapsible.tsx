// A row that opens and closes the rows under it: a chevron, a label and an
// optional text at the right, all one button.
import type { ComponentChildren } from "preact";
import { Icon } from "./icons";

export function Collapsible(p: {
  kind: string;
  label: string;
  aside?: string;
  open: boolean;
  toggle: () => void;
  children: ComponentChildren;
}) {
  return (
    <div class={`collapsible${p.open ? " collapsible-open" : ""}`} data-kind={p.kind}>
      <button type="button" class="collapsible-head" aria-expanded={p.open ? "true" : "false"} onClick={p.toggle}>
        <Icon name="chevron" />
        <span class="collapsible-label">{p.label}</span>
        {p.aside && !p.open ? <span class="collapsible-aside">{p.aside}</span> : null}
      </button>
      {p.open ? <div class="collapsible-body">{p.children}</div> : null}
    </div>
  );
}
