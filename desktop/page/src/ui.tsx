// The small elements that every view of the page builds from.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { BrandMark, Icon } from "./icons";
import type { ViewModel } from "./view_model";

export function Group(props: { title?: string; action?: ComponentChildren; foot?: ComponentChildren; children: ComponentChildren }) {
  return (
    <section class="group">
      {props.title !== undefined || props.action !== undefined ? (
        <div class="group-head">
          {props.title !== undefined ? <h2 class="group-title">{props.title}</h2> : null}
          {props.action !== undefined ? <div class="group-action">{props.action}</div> : null}
        </div>
      ) : null}
      <div class="group-box">{props.children}</div>
      {props.foot !== undefined ? <p class="group-foot">{props.foot}</p> : null}
    </section>
  );
}

export interface RowProps {
  icon?: string;
  /// A bold title; label is the plain alternative.
  title?: ComponentChildren;
  label?: ComponentChildren;
  sub?: ComponentChildren;
  value?: ComponentChildren;
  actions?: ComponentChildren;
  attention?: boolean;
  danger?: boolean;
  below?: boolean;
  stacked?: boolean;
  kind?: string;
}

export function Row(p: RowProps) {
  const classes = ["row"];
  if (p.attention) classes.push("row-attention");
  if (p.danger) classes.push("row-danger");
  if (p.below) classes.push("row-below");
  if (p.stacked) classes.push("row-stacked");
  return (
    <div class={classes.join(" ")} data-kind={p.kind}>
      {p.icon ? (
        <span class="row-icon">
          <Icon name={p.icon} />
        </span>
      ) : null}
      <div class="row-text">
        {p.title !== undefined ? <div class="row-title">{p.title}</div> : null}
        {p.label !== undefined ? <div class="row-label">{p.label}</div> : null}
        {p.sub !== undefined ? <div class="row-sub">{p.sub}</div> : null}
      </div>
      {p.value !== undefined ? <div class="row-value">{p.value}</div> : null}
      {p.actions !== undefined ? <div class="row-actions">{p.actions}</div> : null}
    </div>
  );
}

export function SwitchRow(p: {
  label: string;
  sub?: ComponentChildren;
  subDanger?: boolean;
  on: boolean;
  disabled?: boolean;
  toggle: (on: boolean) => void;
}) {
  const flip = () => {
    if (!p.disabled) p.toggle(!p.on);
  };
  return (
    <div class={`row row-switch${p.disabled ? " row-disabled" : ""}`} onClick={flip}>
      <div class="row-text">
        <div class="row-label">{p.label}</div>
        {p.sub !== undefined ? <div class={`row-sub${p.subDanger ? " text-error" : ""}`}>{p.sub}</div> : null}
      </div>
      <button
        type="button"
        class={`switch${p.on ? " switch-on" : ""}`}
        role="switch"
        aria-checked={p.on ? "true" : "false"}
        aria-label={p.label}
        disabled={p.disabled}
        onClick={(e) => {
          e.stopPropagation();
          flip();
        }}
      >
        <span class="switch-knob" />
      </button>
    </div>
  );
}

export function Segmented<T extends string>(p: {
  label: string;
  options: { value: T; text: string; badge?: ComponentChildren }[];
  value: T;
  choose: (value: T) => void;
  tabs?: boolean;
}) {
  return (
    <div class="segmented" role={p.tabs ? "tablist" : "radiogroup"} aria-label={p.label}>
      {p.options.map((o) => {
        const on = o.value === p.value;
        return (
          <button
            type="button"
            key={o.value}
            class={`segment${on ? " segment-on" : ""}`}
            role={p.tabs ? "tab" : "radio"}
            aria-selected={p.tabs ? (on ? "true" : "false") : undefined}
            aria-checked={p.tabs ? undefined : on ? "true" : "false"}
            onClick={() => p.choose(o.value)}
          >
            {o.text}
            {o.badge}
          </button>
        );
      })}
    </div>
  );
}

/// Determinate with a fraction from 0 to 1, a moving band without one.
export function ProgressBar({ fraction }: { fraction?: number | null }) {
  if (fraction === undefined || fraction === null || Number.isNaN(fraction)) {
    return (
      <div class="progress progress-indeterminate" role="progressbar">
        <div class="progress-band" />
      </div>
    );
  }
  const pct = Math.round(Math.min(1, Math.max(0, fraction)) * 100);
  return (
    <div class="progress" role="progressbar" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
      <div class="progress-fill" style={{ width: `${pct}%` }} />
    </div>
  );
}

export function Toast({ text }: { text: string | null }) {
  return text ? (
    <div class="toast" role="status">
      {text}
    </div>
  ) : null;
}

/// A button as the models describe it.
export interface ButtonSpec {
  label: string;
  press: () => void;
  primary?: boolean;
  quiet?: boolean;
  disabled?: boolean;
  icon?: string;
  tooltip?: string;
  /// A sign-in provider's button, with its brand mark.
  brand?: "apple" | "google" | "github";
}

export function Button({ b }: { b: ButtonSpec }) {
  const classes = ["button"];
  if (b.primary) classes.push("primary");
  if (b.quiet) classes.push("quiet");
  if (b.brand) classes.push("social-button", `social-${b.brand}`);
  return (
    <button type="button" class={classes.join(" ")} title={b.tooltip} disabled={b.disabled} onClick={b.press}>
      {b.brand ? <BrandMark brand={b.brand} /> : null}
      {b.icon ? <Icon name={b.icon} /> : null}
      {b.label}
    </button>
  );
}

/// A model made once for the component's life: followed as it changes,
/// started once drawn, and disposed with the component.
export function useViewModel<M extends ViewModel<object> & { start(): void }>(make: () => M): [M, M["state"]] {
  const [model] = useState(make);
  const [state, setState] = useState(model.state);
  useLayoutEffect(() => {
    setState(model.state);
    return model.subscribe(() => setState(model.state));
  }, [model]);
  useEffect(() => {
    model.start();
    return () => model.dispose();
  }, [model]);
  return [model, state];
}
