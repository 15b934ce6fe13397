// The Settings tab of the main window page. Built anew each time its tab is chosen.
import type { PageModel, PageState } from "./model";

export function SettingsView(_props: { state: PageState; model: PageModel }) {
  return <section class="view view-settings" data-view="settings" />;
}
