// The rows of the "Needs attention" list, worked out from the page's state.
import type { PageModel, PageState } from "./model";

export type RowKind = "change" | "code" | "update" | "disk" | "tools";

export interface RowButton {
  label: string;
  primary?: boolean;
  disabled: boolean;
  press: () => void;
}

export interface AttentionRow {
  key: string;
  kind: RowKind;
  icon: string;
  title: string;
  sub: string;
  /// Text shown selectable in the code font (the sign-in code).
  code?: string;
  attention?: boolean;
  danger?: boolean;
  below?: boolean;
  buttons: RowButton[];
}

/// The tools whose record says they are not installed, in the list's order.
export function missingTools(state: PageState): PageState["tools"] {
  return state.tools.filter((t) => t.installed === false);
}

export function attentionRows(state: PageState, model: PageModel): AttentionRow[] {
  const rows: AttentionRow[] = [];
  for (const change of state.pending) {
    const row = state.pendingRows[change.id];
    const busy = row?.busy === true;
    const who = change.chat ? `“${change.chat}”` : "An AI chat";
    rows.push({
      key: `change:${change.id}`,
      kind: "change",
      icon: "globe",
      title: change.slug ? `Change your website “${change.slug}”?` : "Change your website?",
      sub: row?.error ?? `${who} wants to deploy or change its settings, database, storage or domains.`,
      attention: true,
      below: true,
      danger: !!row?.error,
      buttons: [
        { label: "Deny", disabled: busy, press: () => void model.answerChange(change.id, false) },
        { label: "Allow", primary: true, disabled: busy, press: () => void model.answerChange(change.id, true) },
      ],
    });
  }
  if (state.agent.login_code) {
    rows.push({
      key: "code",
      kind: "code",
      icon: "phone-ios",
      title: "Enter this code in the Quenlor app",
      sub: "On your phone, to connect this computer.",
      code: state.agent.login_code,
      buttons: [],
    });
  }
  if (state.update && !state.updateDismissed) {
    const { busy, error } = state.updateRow;
    rows.push({
      key: "update",
      kind: "update",
      icon: "reload",
      title: `Quenlor ${state.update.version} is ready`,
      sub: error ?? "Installs by itself when this computer is idle. Restarting now briefly stops running chats.",
      below: true,
      danger: !!error,
      buttons: [
        { label: "Later", disabled: busy, press: () => model.laterUpdate() },
        { label: busy ? "Restarting…" : "Restart", primary: true, disabled: busy, press: () => void model.installUpdate() },
      ],
    });
  }
  if (!state.diskAccess && !state.diskAccessDismissed) {
    rows.push({
      key: "disk",
      kind: "disk",
      icon: "shield",
      title: "Allow Full Disk Access",
      sub: "So AI chats can work in your folders without macOS asking each time.",
      buttons: [
        { label: "Not now", disabled: false, press: () => model.dismissDiskAccess() },
        { label: "Open Settings", primary: true, disabled: false, press: () => model.openDiskAccessSettings() },
      ],
    });
  }
  const missing = missingTools(state);
  if (state.tab !== "tools" && missing.length > 0) {
    const one = missing.length === 1;
    rows.push({
      key: "tools",
      kind: "tools",
      icon: "wrench",
      title: one ? `${missing[0].label} isn’t installed` : `${missing.length} tools aren’t installed`,
      sub: one ? "Needed for some app builds." : missing.map((t) => t.label).join(", "),
      attention: true,
      buttons: [{ label: "Show", disabled: false, press: () => model.setTab("tools") }],
    });
  }
  return rows;
}
