// The Tools tab of the main window page. Built anew each time its tab is chosen.
import { Icon } from "./icons";
import type { PageModel, PageState } from "./model";
import { Button, Group, ProgressBar, Row, useViewModel } from "./ui";
import { Collapsible } from "./tools_collapsible";
import { StateWord, ToolItem, ToolsModel, toolGroups } from "./tools";
import "./tools.css";

function Word({ w }: { w: StateWord }) {
  return (
    <span class={`state-word state-${w.tone}`}>
      {w.check ? <Icon name="check" /> : null}
      {w.text}
    </span>
  );
}

function Item({ item }: { item: ToolItem }) {
  switch (item.type) {
    case "progress":
      return (
        <div class="row row-progress">
          <ProgressBar fraction={item.fraction} />
        </div>
      );
    case "muted":
      return <div class="row row-muted">{item.text}</div>;
    case "collapsible":
      return (
        <Collapsible kind={item.kind} label={item.label} aside={item.aside} open={item.open} toggle={item.toggle}>
          {item.items.map((i) => (
            <Item key={i.key} item={i} />
          ))}
        </Collapsible>
      );
    default: {
      const right =
        item.word || item.note !== undefined || item.buttons.length > 0 ? (
          <>
            {item.note !== undefined ? <span class="row-note">{item.note}</span> : null}
            {item.buttons.map((b) => (
              <Button key={b.label} b={b} />
            ))}
            {item.word ? <Word w={item.word} /> : null}
          </>
        ) : undefined;
      return (
        <Row
          kind={item.kind}
          icon={item.icon}
          label={item.label}
          sub={item.sub}
          danger={item.danger}
          value={item.value}
          actions={right}
        />
      );
    }
  }
}

export function ToolsView({ state, model }: { state: PageState; model: PageModel }) {
  const [vm, view] = useViewModel(() => new ToolsModel(model));
  return (
    <section class="view view-tools" data-view="tools">
      {toolGroups(state, view, vm).map((g) => (
        <Group key={g.key} title={g.title} action={g.action ? <Button b={g.action} /> : undefined} foot={g.foot}>
          {g.items.map((i) => (
            <Item key={i.key} item={i} />
          ))}
        </Group>
      ))}
    </section>
  );
}
