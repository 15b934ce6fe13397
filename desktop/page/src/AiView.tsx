// The AI tab of the main window page. Built anew each time its tab is chosen.
import type { PageModel, PageState } from "./model";

export function AiView(_props: { state: PageState; model: PageModel }) {
  return <section class="view view-ai" data-view="ai" />;
}
