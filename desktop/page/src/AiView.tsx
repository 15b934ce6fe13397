// The AI tab of the main window page. Built anew each time its tab is chosen:
// the view model starts on mount and ends with the view.
import { useEffect, useRef } from "preact/hooks";
import {
  AiModel,
  AiState,
  installedRows,
  LibraryModel,
  localPanel,
  loginPanel,
  modelChips,
  modelErrors,
  modelProgress,
  providerRows,
} from "./ai";
import { Icon } from "./icons";
import type { PageModel, PageState } from "./model";
import { Button, Group, ProgressBar, Row, useViewModel } from "./ui";
import "./ai.css";

const INSTALL_FOOT =
  "Ollama runs AI models privately on this computer: no cloud, no subscription. Models are large downloads.";

function LoginPanelRow({ state, model }: { state: AiState; model: AiModel }) {
  const panel = loginPanel(state, model);
  const input = useRef<HTMLInputElement>(null);
  const hasPrompt = panel?.prompt !== null;
  useEffect(() => {
    if (hasPrompt) input.current?.focus();
  }, [hasPrompt]);
  if (!panel) return null;
  return (
    <div class="row row-stacked login-panel" data-kind="login">
      {panel.code !== null ? (
        <button type="button" class="code-button" title="Copy the code" onClick={() => model.copyCode()}>
          <span class="code">{panel.code}</span>
          <span class="code-copy">{panel.copyLabel}</span>
        </button>
      ) : null}
      <p class={`login-status${panel.error ? " text-error" : ""}`} role="status">
        {panel.status}
      </p>
      {panel.prompt !== null ? (
        <form
          class="login-prompt"
          onSubmit={(e) => {
            e.preventDefault();
            model.submitInput();
          }}
        >
          <input
            ref={input}
            class="field"
            type="text"
            aria-label={panel.prompt.label}
            placeholder={panel.prompt.placeholder}
            value={state.input}
            onInput={(e) => model.setInput((e.target as HTMLInputElement).value)}
          />
          <button type="submit" class="button primary" disabled={panel.continueDisabled}>
            Continue
          </button>
        </form>
      ) : null}
      {panel.buttons.length > 0 ? (
        <div class="login-buttons">
          {panel.buttons.map((b) => (
            <Button key={b.label} b={b} />
          ))}
        </div>
      ) : null}
    </div>
  );
}

function AccountsGroup({ state, model }: { state: AiState; model: AiModel }) {
  return (
    <Group title="AI accounts" foot="Chats use your own AI subscription. Sign-ins stay on this computer.">
      {providerRows(state, model).map((r) => [
        <Row
          key={r.id}
          kind={`provider-${r.id}`}
          title={
            r.subscription ? (
              <>
                {r.name}
                <span class="tag">Subscription</span>
              </>
            ) : (
              r.name
            )
          }
          sub={r.sub}
          actions={r.action ? <Button b={r.action} /> : undefined}
        />,
        state.login?.provider === r.id ? <LoginPanelRow key={`login-${r.id}`} state={state} model={model} /> : null,
      ])}
    </Group>
  );
}

function Muted({ text, kind }: { text: string; kind: string }) {
  return (
    <div class="row row-muted" data-kind={kind}>
      <div class="row-text">
        <div class="row-label">{text}</div>
      </div>
    </div>
  );
}

function LibraryRow({ state, model, m }: { state: AiState; model: AiModel; m: LibraryModel }) {
  const fraction = modelProgress(state, m);
  return (
    <div class="row row-stacked library-model" data-kind="library">
      <div class="model-head">
        <span class="model-name">{m.name}</span>
        {m.capabilities.map((c) => (
          <span key={c} class="tag">
            {c}
          </span>
        ))}
        {m.pulls ? <span class="model-pulls">{`${m.pulls} downloads`}</span> : null}
      </div>
      {m.description ? <p class="model-description">{m.description}</p> : null}
      <div class="chips">
        {modelChips(state, m, model).map((c) =>
          c.kind === "download" ? (
            <button key={c.tag} type="button" class="chip chip-download" title={c.title} onClick={c.press}>
              <Icon name="download" />
              {c.label}
            </button>
          ) : c.kind === "installed" ? (
            <span key={c.tag} class="chip chip-installed" title={c.title}>
              <Icon name="check" />
              {c.label}
            </span>
          ) : (
            <span key={c.tag} class="chip chip-status">
              {c.label}
            </span>
          ),
        )}
      </div>
      {fraction !== null ? <ProgressBar fraction={fraction} /> : null}
      {modelErrors(state, m).map((line) => (
        <p key={line} class="model-error text-error">
          {line}
        </p>
      ))}
    </div>
  );
}

function LocalModels({ state, model }: { state: AiState; model: AiModel }) {
  const panel = localPanel(state, model);
  switch (panel.kind) {
    case "checking":
      return (
        <Group title="AI on this computer">
          <Muted kind="checking" text="Checking…" />
        </Group>
      );
    case "absent":
      return (
        <Group title="AI on this computer" foot={INSTALL_FOOT}>
          <Row
            icon="sparkle"
            kind="install"
            title="Run AI models here"
            sub={panel.sub}
            danger={panel.danger}
            actions={panel.button ? <Button b={panel.button} /> : undefined}
          />
          {panel.installing ? (
            <div class="row" data-kind="install-progress">
              <ProgressBar fraction={panel.pct} />
            </div>
          ) : null}
        </Group>
      );
    case "starting":
      return (
        <Group title="Models on this computer">
          <Row kind="starting" label={panel.text} danger={panel.danger} />
        </Group>
      );
    case "serving":
      return (
        <>
          <Group title="Models on this computer">
            {installedRows(state, model).map((r) =>
              r.kind === "no-models" ? (
                <Row key="no-models" icon="sparkle" kind="no-models" title={r.title} sub={r.sub} />
              ) : (
                <Row
                  key={r.title}
                  kind="model"
                  title={r.title}
                  value={r.value}
                  actions={
                    <button type="button" class="button quiet destructive" onClick={r.remove}>
                      Remove
                    </button>
                  }
                />
              ),
            )}
          </Group>
          <Group title="Download models" foot={panel.foot}>
            <div class="row search-row" data-kind="search">
              <span class="row-icon">
                <Icon name="search" />
              </span>
              <input
                class="field search-field"
                type="search"
                aria-label="Search models"
                placeholder="Search, e.g. qwen, llama, deepseek"
                value={state.query}
                onInput={(e) => model.setQuery((e.target as HTMLInputElement).value)}
              />
            </div>
            {panel.list === "loading" ? (
              <Muted kind="loading" text="Loading…" />
            ) : panel.list === "empty" ? (
              <Muted kind="no-match" text={`No models match “${state.query}”.`} />
            ) : (
              state.library.map((m) => <LibraryRow key={m.name} state={state} model={model} m={m} />)
            )}
          </Group>
        </>
      );
  }
}

export function AiView(props: { state: PageState; model: PageModel }) {
  const [model, state] = useViewModel(() => new AiModel(props.model));
  return (
    <section class="view view-ai" data-view="ai">
      <AccountsGroup state={state} model={model} />
      <LocalModels state={state} model={model} />
    </section>
  );
}
