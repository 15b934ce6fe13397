// The page's root: the status header, the view tabs, the attention list and
// the first-run screens, drawn from the model's state.
import { useEffect, useRef } from "preact/hooks";
import { attentionRows, missingTools } from "./attention";
import { BrandMark, Icon } from "./icons";
import { Host, PageModel, PageState, Tab } from "./model";
import { Button, Group, ProgressBar, Row, Segmented, SwitchRow, Toast, useViewModel } from "./ui";
import { AiView } from "./AiView";
import { SettingsView } from "./SettingsView";
import { ToolsView } from "./ToolsView";

const MARK = "/quenlor-mark.png";

const STATUS_WORDS: Record<string, string> = {
  stopped: "Stopped",
  starting: "Starting…",
  running: "Running",
  error: "Stopped with an error",
};

function statusLine(state: PageState): string {
  switch (state.agent.status) {
    case "running":
      return state.email ? `Connected as ${state.email}` : "Your phone can reach this computer";
    case "starting":
      return "Getting ready";
    default:
      return "Your phone can’t reach this computer until it starts";
  }
}

export function StatusHeader({ state, model }: { state: PageState; model: PageModel }) {
  const status = state.agent.status;
  const known = status in STATUS_WORDS;
  const stopped = status === "stopped" || status === "error";
  return (
    <header class="status-header">
      <img class="mark" src={MARK} alt="" width={40} height={40} />
      <div class="status-text">
        <h1 class="status-title">
          Quenlor <span class={`status-dot status-${known ? status : "unknown"}`} aria-hidden="true" />
          {known ? <span class="status-word">{STATUS_WORDS[status]}</span> : null}
        </h1>
        <p class="status-line">{statusLine(state)}</p>
      </div>
      <div class="status-actions">
        {stopped ? (
          <button type="button" class="button primary" onClick={() => model.startAgent()}>
            Start
          </button>
        ) : (
          <>
            <button
              type="button"
              class="button icon-button more"
              aria-label="More"
              title="Restart or stop Quenlor"
              onClick={() => void model.openMoreMenu()}
            >
              <Icon name="dots" />
            </button>
            {state.inPageMenu ? (
              <div class="menu" role="menu">
                <button type="button" role="menuitem" class="menu-item" onClick={() => model.chooseInPage("restart")}>
                  Restart Quenlor
                </button>
                <button type="button" role="menuitem" class="menu-item" onClick={() => model.chooseInPage("stop")}>
                  Stop Quenlor
                </button>
              </div>
            ) : null}
          </>
        )}
      </div>
    </header>
  );
}

export function ViewTabs({ state, model }: { state: PageState; model: PageModel }) {
  const missing = missingTools(state).length;
  return (
    <Segmented<Tab>
      label="Sections"
      tabs
      value={state.tab}
      choose={(t) => model.setTab(t)}
      options={[
        { value: "ai", text: "AI" },
        {
          value: "tools",
          text: "Tools",
          badge:
            missing > 0 ? (
              <span class="badge" aria-label={`${missing} to install`}>
                {missing}
              </span>
            ) : undefined,
        },
        { value: "settings", text: "Settings" },
      ]}
    />
  );
}

export function AttentionList({ state, model }: { state: PageState; model: PageModel }) {
  const rows = attentionRows(state, model);
  if (rows.length === 0) return null;
  return (
    <Group title="Needs attention">
      {rows.map((r) => (
        <Row
          key={r.key}
          kind={r.kind}
          icon={r.icon}
          title={r.title}
          sub={r.sub}
          attention={r.attention}
          danger={r.danger}
          below={r.below}
          value={r.code !== undefined ? <span class="code selectable">{r.code}</span> : undefined}
          actions={
            r.buttons.length > 0 ? (
              <>
                {r.buttons.map((b) => (
                  <Button key={b.label} b={b} />
                ))}
              </>
            ) : undefined
          }
        />
      ))}
    </Group>
  );
}

/// The active tab's view, built anew (its state afresh) each time its tab is chosen.
function View({ state, model }: { state: PageState; model: PageModel }) {
  switch (state.tab) {
    case "ai":
      return <AiView key="ai" state={state} model={model} />;
    case "tools":
      return <ToolsView key="tools" state={state} model={model} />;
    default:
      return <SettingsView key="settings" state={state} model={model} />;
  }
}

function MainView({ state, model }: { state: PageState; model: PageModel }) {
  return (
    <div class="main-view">
      <StatusHeader state={state} model={model} />
      <ViewTabs state={state} model={model} />
      <AttentionList state={state} model={model} />
      <View state={state} model={model} />
    </div>
  );
}

const SOCIAL: { id: "apple" | "google" | "github"; name: string }[] = [
  { id: "apple", name: "Apple" },
  { id: "google", name: "Google" },
  { id: "github", name: "GitHub" },
];

export function WelcomeScreen({ state, model }: { state: PageState; model: PageModel }) {
  const codeField = useRef<HTMLInputElement>(null);
  const form = state.welcome;
  useEffect(() => {
    if (!state.pairing && form.step === "code") codeField.current?.focus();
  }, [form.step, state.pairing]);
  if (state.pairing) {
    return (
      <div class="first-run welcome pairing">
        <img class="mark big" src={MARK} alt="" width={72} height={72} />
        <h1>Connecting this computer…</h1>
        <p class="lead">Linking it to your account. This takes a few seconds.</p>
        <ProgressBar />
        {state.pairingError ? <p class="form-error">{state.pairingError}</p> : null}
        <button type="button" class="button quiet" onClick={() => model.cancelPairing()}>
          Use a different sign-in
        </button>
      </div>
    );
  }
  const locked = model.welcomeLocked();
  const error = form.error ?? state.pairingError;
  const email = form.email.trim();
  return (
    <div class="first-run welcome">
      <img class="mark big" src={MARK} alt="" width={72} height={72} />
      <h1>Welcome to Quenlor</h1>
      <p class="lead">Sign in to connect this computer. Use the same account on your phone and they connect by themselves.</p>
      {form.step === "email" ? (
        <form
          class="sign-in"
          onSubmit={(e) => {
            e.preventDefault();
            void model.submitEmail();
          }}
        >
          <label class="field-label" for="sign-in-email">
            Email
          </label>
          <input
            id="sign-in-email"
            class="field"
            type="email"
            autocomplete="email"
            placeholder="you@example.com"
            value={form.email}
            disabled={locked}
            onInput={(e) => model.setEmail((e.target as HTMLInputElement).value)}
          />
          <button type="submit" class="button primary wide" disabled={locked || !email}>
            {form.sending ? "Sending code…" : "Email me a code"}
          </button>
        </form>
      ) : (
        <form
          class="sign-in"
          onSubmit={(e) => {
            e.preventDefault();
            void model.submitCode();
          }}
        >
          <label class="field-label" for="sign-in-code">
            {`The 6-digit code sent to ${email}`}
          </label>
          <input
            id="sign-in-code"
            ref={codeField}
            class="field code"
            type="text"
            inputMode="numeric"
            autocomplete="one-time-code"
            placeholder="123456"
            value={form.code}
            disabled={locked}
            onInput={(e) => model.setCode((e.target as HTMLInputElement).value)}
          />
          <button type="submit" class="button primary wide" disabled={locked || !form.code.trim()}>
            {form.sending ? "Checking…" : "Sign in"}
          </button>
          <button type="button" class="button quiet" disabled={locked} onClick={() => model.differentEmail()}>
            Use a different email
          </button>
        </form>
      )}
      {error ? <p class="form-error">{error}</p> : null}
      <div class="separator">
        <span>or</span>
      </div>
      <div class="social">
        {SOCIAL.map((s) => (
          <button
            type="button"
            key={s.id}
            class={`button social-button social-${s.id}`}
            disabled={locked}
            onClick={() => void model.socialSignIn(s.id)}
          >
            <BrandMark brand={s.id} />
            {state.social === s.id ? "Continue in your browser…" : `Continue with ${s.name}`}
          </button>
        ))}
      </div>
    </div>
  );
}

function installed(state: PageState, id: string): boolean {
  return state.tools.some((t) => t.id === id && t.installed === true);
}

export function ConnectedScreen({ state, model }: { state: PageState; model: PageModel }) {
  const { settings, lid, lidError } = state.connected;
  const finishing = ["pi", "node", "git"].some((id) => {
    const p = state.toolProgress[id];
    return p !== undefined && p.done !== true;
  });
  const later: { key: string; icon: string; title: string; sub: string; ready: boolean; tab: Tab }[] = [];
  if (state.tools.some((t) => t.id === "xcode")) {
    later.push({
      key: "ios",
      icon: "apple",
      title: "iPhone apps",
      sub: "Xcode, from the Mac App Store, for the iOS simulator and installing on your iPhone.",
      ready: installed(state, "xcode"),
      tab: "tools",
    });
  }
  later.push({
    key: "android",
    icon: "android",
    title: "Android apps",
    sub: "The Android SDK and Java, for the Android emulator and installing on your phone.",
    ready: installed(state, "android-sdk") && installed(state, "jdk"),
    tab: "tools",
  });
  later.push({
    key: "ai",
    icon: "sparkle",
    title: "AI on this computer",
    sub: "Run models here with no subscription. They’re large downloads.",
    ready: state.llm?.installed === true,
    tab: "ai",
  });
  const keepOn = settings?.keepAwake === "always";
  return (
    <div class="first-run connected">
      <img class="mark big" src={MARK} alt="" width={72} height={72} />
      <h1>This computer is connected</h1>
      <p class="lead">
        {`${finishing ? "Finishing setup. " : ""}Open Quenlor on your phone to start building. Websites and AI chats need nothing else.`}
      </p>
      {settings ? (
        <Group title="Keep it reachable">
          <SwitchRow
            label="Stop this computer sleeping while Quenlor runs"
            sub={keepOn ? "Your phone can always reach it. The display can still turn off." : "Otherwise it stays awake only while Quenlor is working."}
            on={keepOn}
            toggle={(on) => model.setKeepAwake(on)}
          />
          {lid?.hasBattery ? (
            <SwitchRow
              label="Stay awake with the lid closed"
              sub={
                lidError ??
                (lid.platform === "macos"
                  ? "Only while plugged in. Asks for your Mac password once."
                  : "Only while plugged in. Don’t put the laptop in a bag while it’s awake, as it can overheat.")
              }
              subDanger={lidError !== null}
              on={settings.awakeLidClosed === true}
              toggle={(on) => void model.setLidAwake(on)}
            />
          ) : null}
        </Group>
      ) : null}
      <Group title="Add later if you want">
        {later.map((r) => (
          <Row
            key={r.key}
            kind={r.key}
            icon={r.icon}
            title={r.title}
            sub={r.sub}
            actions={
              r.ready ? (
                <span class="ready">
                  <Icon name="check" /> Installed
                </span>
              ) : (
                <button type="button" class="button" onClick={() => model.setUpLater(r.tab)}>
                  Set up
                </button>
              )
            }
          />
        ))}
      </Group>
      <button type="button" class="button primary wide" onClick={() => model.setStage(null)}>
        Done
      </button>
    </div>
  );
}

export function MainPage({ host }: { host: Host }) {
  const [model, state] = useViewModel(() => new PageModel(host));
  return (
    <div class="page">
      {state.stage === 0 ? (
        <WelcomeScreen state={state} model={model} />
      ) : state.stage === 1 ? (
        <ConnectedScreen state={state} model={model} />
      ) : (
        <MainView state={state} model={model} />
      )}
      <Toast text={state.toast} />
    </div>
  );
}
