// The Settings tab of the main window page. Built anew each time its tab is chosen.
import { useEffect, useRef } from "preact/hooks";
import type { PageModel, PageState } from "./model";
import { SettingsModel, SettingsRow, WebsiteForm, settingsGroups } from "./settings";
import { Dropdown } from "./settings_dropdown";
import { Button, Group, Row, Segmented, SwitchRow, useViewModel } from "./ui";
import "./settings.css";

function ApprovalsForm({ form }: { form: WebsiteForm }) {
  const codeField = useRef<HTMLInputElement>(null);
  const code = form.step === "code";
  // The code step starts while the e-mail step's operation still holds the field: focus once it is free.
  useEffect(() => {
    if (code && !form.fieldDisabled) codeField.current?.focus();
  }, [code, form.fieldDisabled]);
  return (
    <div class="row row-stacked settings-form" data-kind="approvals-form">
      <div class="row-label">{form.label}</div>
      {form.error ? <p class="form-error">{form.error}</p> : null}
      <form
        class="settings-form-step"
        onSubmit={(e) => {
          e.preventDefault();
          if (!form.submit.disabled) form.submit.press();
        }}
      >
        {code ? (
          <input
            ref={codeField}
            key="code"
            class="field code"
            type="text"
            inputMode="numeric"
            autocomplete="one-time-code"
            aria-label="Code"
            placeholder={form.placeholder}
            value={form.value}
            disabled={form.fieldDisabled}
            onInput={(e) => form.setValue((e.target as HTMLInputElement).value)}
          />
        ) : (
          <input
            key="email"
            class="field"
            type="email"
            autocomplete="email"
            aria-label="Email"
            placeholder={form.placeholder}
            value={form.value}
            disabled={form.fieldDisabled}
            onInput={(e) => form.setValue((e.target as HTMLInputElement).value)}
          />
        )}
        <button type="submit" class="button primary" disabled={form.submit.disabled}>
          {form.submit.label}
        </button>
      </form>
      <div class="settings-providers">
        {form.providers.map((b) => (
          <Button key={b.brand} b={b} />
        ))}
      </div>
    </div>
  );
}

function SettingsRowView({ row }: { row: SettingsRow }) {
  switch (row.type) {
    case "loading":
      return <Row kind={row.key} label={<span class="muted">{row.label}</span>} />;
    case "switch":
      return <SwitchRow label={row.label} sub={row.sub} on={row.on} toggle={row.toggle} />;
    case "choice":
      return (
        <Row
          kind={row.key}
          label={row.label}
          actions={
            row.style === "segmented" ? (
              <Segmented label={row.label} options={row.options} value={row.value} choose={row.choose} />
            ) : (
              <Dropdown label={row.label} options={row.options} value={row.value} choose={row.choose} />
            )
          }
        />
      );
    case "form":
      return <ApprovalsForm form={row.form} />;
    default: {
      const actions =
        row.buttons.length > 0 ? (
          <>
            {row.buttons.map((b) => (
              <Button key={b.label} b={b} />
            ))}
          </>
        ) : undefined;
      const sub =
        row.sub !== undefined && row.subPath ? (
          <span class="selectable" title={row.sub}>
            {row.sub}
          </span>
        ) : (
          row.sub
        );
      return (
        <Row kind={row.key} icon={row.icon} title={row.title} label={row.label} sub={sub} stacked={row.stacked} actions={actions} />
      );
    }
  }
}

export function SettingsView({ model }: { state: PageState; model: PageModel }) {
  const [m, state] = useViewModel(() => new SettingsModel(model));
  return (
    <section class="view view-settings" data-view="settings">
      {settingsGroups(state, m).map((g) => (
        <Group key={g.key} title={g.title} foot={g.foot}>
          {g.rows.map((r) => (
            <SettingsRowView key={r.key} row={r} />
          ))}
        </Group>
      ))}
    </section>
  );
}
