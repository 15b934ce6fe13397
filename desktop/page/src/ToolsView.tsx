// The Tools tab of the main window page. Built anew each time its tab is chosen.
import type { PageModel, PageState } from "./model";

export function ToolsView(_props: { state: PageState; model: PageModel }) {
  return <section class="view view-tools" data-view="tools" />;
}
