// The page's entry: the main page in the document's body.
import { render } from "preact";
import "./index.css";
import { MainPage } from "./MainPage";

export function mount(): void {
  const host = { root: document.documentElement, win: window };
  render(<MainPage host={host} />, document.getElementById("app")!);
}
