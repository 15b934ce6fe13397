// The structure outlines that the screen tests expect, one per case of
// screen_cases.ts: the palette in use, then each element indented under its
// parent, with its classes, its roles and labels, and its own text.
import { AI_OUTLINES } from "./ai_outlines";
import { SETTINGS_OUTLINES } from "./settings_outlines";
import { TOOLS_OUTLINES } from "./tools_outlines";

export const EXPECTED: Record<string, string> = {
  ...AI_OUTLINES,
  ...TOOLS_OUTLINES,
  ...SETTINGS_OUTLINES,
  "shell": `
palette rgb(244, 242, 236)
div.page
  div.main-view
    header.status-header
      img.mark
      div.status-text
        h1.status-title "Quenlor"
          span.status-dot.status-running
          span.status-word "Running"
        p.status-line "Connected as ada@example.com"
      div.status-actions
        button.button.icon-button.more[aria-label=More][title=Restart or stop Quenlor][type=button]
          svg[dots]
    div.segmented[role=tablist][aria-label=Sections]
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
        span.badge[aria-label=1 to install] "1"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.group
      div.group-head
        h2.group-title "Needs attention"
      div.group-box
        div.row.row-attention[data-kind=tools]
          span.row-icon
            svg[wrench]
          div.row-text
            div.row-title "Git isn’t installed"
            div.row-sub "Needed for some app builds."
          div.row-actions
            button.button[type=button] "Show"
    section.view.view-ai
      section.group
        div.group-head
          h2.group-title "AI accounts"
        div.group-box
          div.row[data-kind=provider-claude]
            div.row-text
              div.row-title "Claude"
              div.row-sub "Anthropic Pro / Max subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "OpenAI ChatGPT Plus / Pro subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
            div.row-actions
              button.button[type=button] "Sign in"
        p.group-foot "Chats use your own AI subscription. Sign-ins stay on this computer."
      section.group
        div.group-head
          h2.group-title "AI on this computer"
        div.group-box
          div.row[data-kind=install]
            span.row-icon
              svg[sparkle]
            div.row-text
              div.row-title "Run AI models here"
              div.row-sub "Installs Ollama, then you pick models to download."
            div.row-actions
              button.button.primary[type=button] "Install Ollama"
        p.group-foot "Ollama runs AI models privately on this computer: no cloud, no subscription. Models are large downloads."
`,
  "dark": `
palette rgb(19, 24, 22)
div.page
  div.main-view
    header.status-header
      img.mark
      div.status-text
        h1.status-title "Quenlor"
          span.status-dot.status-running
          span.status-word "Running"
        p.status-line "Your phone can reach this computer"
      div.status-actions
        button.button.icon-button.more[aria-label=More][title=Restart or stop Quenlor][type=button]
          svg[dots]
    div.segmented[role=tablist][aria-label=Sections]
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.view.view-ai
      section.group
        div.group-head
          h2.group-title "AI accounts"
        div.group-box
          div.row[data-kind=provider-claude]
            div.row-text
              div.row-title "Claude"
              div.row-sub "Anthropic Pro / Max subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "OpenAI ChatGPT Plus / Pro subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
            div.row-actions
              button.button[type=button] "Sign in"
        p.group-foot "Chats use your own AI subscription. Sign-ins stay on this computer."
      section.group
        div.group-head
          h2.group-title "AI on this computer"
        div.group-box
          div.row[data-kind=install]
            span.row-icon
              svg[sparkle]
            div.row-text
              div.row-title "Run AI models here"
              div.row-sub "Installs Ollama, then you pick models to download."
            div.row-actions
              button.button.primary[type=button] "Install Ollama"
        p.group-foot "Ollama runs AI models privately on this computer: no cloud, no subscription. Models are large downloads."
`,
  "dark-by-event": `
palette rgb(19, 24, 22)
div.page
  div.main-view
    header.status-header
      img.mark
      div.status-text
        h1.status-title "Quenlor"
          span.status-dot.status-running
          span.status-word "Running"
        p.status-line "Your phone can reach this computer"
      div.status-actions
        button.button.icon-button.more[aria-label=More][title=Restart or stop Quenlor][type=button]
          svg[dots]
    div.segmented[role=tablist][aria-label=Sections]
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.view.view-ai
      section.group
        div.group-head
          h2.group-title "AI accounts"
        div.group-box
          div.row[data-kind=provider-claude]
            div.row-text
              div.row-title "Claude"
              div.row-sub "Anthropic Pro / Max subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "OpenAI ChatGPT Plus / Pro subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
            div.row-actions
              button.button[type=button] "Sign in"
        p.group-foot "Chats use your own AI subscription. Sign-ins stay on this computer."
      section.group
        div.group-head
          h2.group-title "AI on this computer"
        div.group-box
          div.row[data-kind=install]
            span.row-icon
              svg[sparkle]
            div.row-text
              div.row-title "Run AI models here"
              div.row-sub "Installs Ollama, then you pick models to download."
            div.row-actions
              button.button.primary[type=button] "Install Ollama"
        p.group-foot "Ollama runs AI models privately on this computer: no cloud, no subscription. Models are large downloads."
`,
  "stopped": `
palette rgb(244, 242, 236)
div.page
  div.main-view
    header.status-header
      img.mark
      div.status-text
        h1.status-title "Quenlor"
          span.status-dot.status-error
          span.status-word "Stopped with an error"
        p.status-line "Your phone can’t reach this computer until it starts"
      div.status-actions
        button.button.primary[type=button] "Start"
    div.segmented[role=tablist][aria-label=Sections]
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.view.view-ai
      section.group
        div.group-head
          h2.group-title "AI accounts"
        div.group-box
          div.row[data-kind=provider-claude]
            div.row-text
              div.row-title "Claude"
              div.row-sub "Anthropic Pro / Max subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "OpenAI ChatGPT Plus / Pro subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
            div.row-actions
              button.button[type=button] "Sign in"
        p.group-foot "Chats use your own AI subscription. Sign-ins stay on this computer."
      section.group
        div.group-head
          h2.group-title "AI on this computer"
        div.group-box
          div.row[data-kind=install]
            span.row-icon
              svg[sparkle]
            div.row-text
              div.row-title "Run AI models here"
              div.row-sub "Installs Ollama, then you pick models to download."
            div.row-actions
              button.button.primary[type=button] "Install Ollama"
        p.group-foot "Ollama runs AI models privately on this computer: no cloud, no subscription. Models are large downloads."
`,
  "unknown-status": `
palette rgb(244, 242, 236)
div.page
  div.main-view
    header.status-header
      img.mark
      div.status-text
        h1.status-title "Quenlor"
          span.status-dot.status-unknown
        p.status-line "Your phone can’t reach this computer until it starts"
      div.status-actions
        button.button.icon-button.more[aria-label=More][title=Restart or stop Quenlor][type=button]
          svg[dots]
        div.menu[role=menu]
          button.menu-item[role=menuitem][type=button] "Restart Quenlor"
          button.menu-item[role=menuitem][type=button] "Stop Quenlor"
    div.segmented[role=tablist][aria-label=Sections]
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.view.view-ai
      section.group
        div.group-head
          h2.group-title "AI accounts"
        div.group-box
          div.row[data-kind=provider-claude]
            div.row-text
              div.row-title "Claude"
              div.row-sub "Anthropic Pro / Max subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "OpenAI ChatGPT Plus / Pro subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
            div.row-actions
              button.button[type=button] "Sign in"
        p.group-foot "Chats use your own AI subscription. Sign-ins stay on this computer."
      section.group
        div.group-head
          h2.group-title "AI on this computer"
        div.group-box
          div.row[data-kind=install]
            span.row-icon
              svg[sparkle]
            div.row-text
              div.row-title "Run AI models here"
              div.row-sub "Installs Ollama, then you pick models to download."
            div.row-actions
              button.button.primary[type=button] "Install Ollama"
        p.group-foot "Ollama runs AI models privately on this computer: no cloud, no subscription. Models are large downloads."
`,
  "attention": `
palette rgb(244, 242, 236)
div.page
  div.main-view
    header.status-header
      img.mark
      div.status-text
        h1.status-title "Quenlor"
          span.status-dot.status-starting
          span.status-word "Starting…"
        p.status-line "Getting ready"
      div.status-actions
        button.button.icon-button.more[aria-label=More][title=Restart or stop Quenlor][type=button]
          svg[dots]
    div.segmented[role=tablist][aria-label=Sections]
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
        span.badge[aria-label=2 to install] "2"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.group
      div.group-head
        h2.group-title "Needs attention"
      div.group-box
        div.row.row-attention.row-danger.row-below[data-kind=change]
          span.row-icon
            svg[globe]
          div.row-text
            div.row-title "Change your website “bakery”?"
            div.row-sub "the service is unreachable"
          div.row-actions
            button.button[type=button] "Deny"
            button.button.primary[type=button] "Allow"
        div.row.row-attention.row-below[data-kind=change]
          span.row-icon
            svg[globe]
          div.row-text
            div.row-title "Change your website?"
            div.row-sub "An AI chat wants to deploy or change its settings, database, storage or domains."
          div.row-actions
            button.button[type=button] "Deny"
            button.button.primary[type=button] "Allow"
        div.row[data-kind=code]
          span.row-icon
            svg[phone-ios]
          div.row-text
            div.row-title "Enter this code in the Quenlor app"
            div.row-sub "On your phone, to connect this computer."
          div.row-value
            span.code.selectable "K7Q2-9XW"
        div.row.row-below[data-kind=update]
          span.row-icon
            svg[reload]
          div.row-text
            div.row-title "Quenlor 0.3.0 is ready"
            div.row-sub "Installs by itself when this computer is idle. Restarting now briefly stops running chats."
          div.row-actions
            button.button[type=button] "Later"
            button.button.primary[type=button] "Restart"
        div.row[data-kind=disk]
          span.row-icon
            svg[shield]
          div.row-text
            div.row-title "Allow Full Disk Access"
            div.row-sub "So AI chats can work in your folders without macOS asking each time."
          div.row-actions
            button.button[type=button] "Not now"
            button.button.primary[type=button] "Open Settings"
        div.row.row-attention[data-kind=tools]
          span.row-icon
            svg[wrench]
          div.row-text
            div.row-title "2 tools aren’t installed"
            div.row-sub "Git, Java"
          div.row-actions
            button.button[type=button] "Show"
    section.view.view-ai
      section.group
        div.group-head
          h2.group-title "AI accounts"
        div.group-box
          div.row[data-kind=provider-claude]
            div.row-text
              div.row-title "Claude"
              div.row-sub "Anthropic Pro / Max subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "OpenAI ChatGPT Plus / Pro subscription"
            div.row-actions
              button.button[type=button] "Sign in"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
            div.row-actions
              button.button[type=button] "Sign in"
        p.group-foot "Chats use your own AI subscription. Sign-ins stay on this computer."
      section.group
        div.group-head
          h2.group-title "AI on this computer"
        div.group-box
          div.row[data-kind=install]
            span.row-icon
              svg[sparkle]
            div.row-text
              div.row-title "Run AI models here"
              div.row-sub "Installs Ollama, then you pick models to download."
            div.row-actions
              button.button.primary[type=button] "Install Ollama"
        p.group-foot "Ollama runs AI models privately on this computer: no cloud, no subscription. Models are large downloads."
`,
  "welcome": `
palette rgb(244, 242, 236)
div.page
  div.first-run.welcome
    img.mark.big
    h1 "Welcome to Quenlor"
    p.lead "Sign in to connect this computer. Use the same account on your phone and they connect by themselves."
    form.sign-in
      label.field-label "Email"
      input.field[type=email][placeholder=you@example.com][autocomplete=email]
      button.button.primary.wide[type=submit][disabled] "Email me a code"
    div.separator
      span "or"
    div.social
      button.button.social-button.social-apple[type=button] "Continue with Apple"
        svg.brand.brand-apple
      button.button.social-button.social-google[type=button] "Continue with Google"
        svg.brand.brand-google
      button.button.social-button.social-github[type=button] "Continue with GitHub"
        svg.brand.brand-github
`,
  "welcome-code": `
palette rgb(244, 242, 236)
div.page
  div.first-run.welcome
    img.mark.big
    h1 "Welcome to Quenlor"
    p.lead "Sign in to connect this computer. Use the same account on your phone and they connect by themselves."
    form.sign-in
      label.field-label "The 6-digit code sent to ada@example.com"
      input.field.code[type=text][placeholder=123456][autocomplete=one-time-code][inputmode=numeric]
      button.button.primary.wide[type=submit][disabled] "Sign in"
      button.button.quiet[type=button] "Use a different email"
    div.separator
      span "or"
    div.social
      button.button.social-button.social-apple[type=button] "Continue with Apple"
        svg.brand.brand-apple
      button.button.social-button.social-google[type=button] "Continue with Google"
        svg.brand.brand-google
      button.button.social-button.social-github[type=button] "Continue with GitHub"
        svg.brand.brand-github
focus input.field.code[type=text][placeholder=123456][autocomplete=one-time-code][inputmode=numeric]
`,
  "welcome-error": `
palette rgb(244, 242, 236)
div.page
  div.first-run.welcome
    img.mark.big
    h1 "Welcome to Quenlor"
    p.lead "Sign in to connect this computer. Use the same account on your phone and they connect by themselves."
    form.sign-in
      label.field-label "Email"
      input.field[type=email][placeholder=you@example.com][autocomplete=email]
      button.button.primary.wide[type=submit] "Email me a code"
    p.form-error "Command start_email_login not found"
    div.separator
      span "or"
    div.social
      button.button.social-button.social-apple[type=button] "Continue with Apple"
        svg.brand.brand-apple
      button.button.social-button.social-google[type=button] "Continue with Google"
        svg.brand.brand-google
      button.button.social-button.social-github[type=button] "Continue with GitHub"
        svg.brand.brand-github
`,
  "pairing": `
palette rgb(244, 242, 236)
div.page
  div.first-run.welcome.pairing
    img.mark.big
    h1 "Connecting this computer…"
    p.lead "Linking it to your account. This takes a few seconds."
    div.progress.progress-indeterminate[role=progressbar]
      div.progress-band
    button.button.quiet[type=button] "Use a different sign-in"
`,
  "connected": `
palette rgb(244, 242, 236)
div.page
  div.first-run.connected
    img.mark.big
    h1 "This computer is connected"
    p.lead "Finishing setup. Open Quenlor on your phone to start building. Websites and AI chats need nothing else."
    section.group
      div.group-head
        h2.group-title "Keep it reachable"
      div.group-box
        div.row.row-switch
          div.row-text
            div.row-label "Stop this computer sleeping while Quenlor runs"
            div.row-sub "Otherwise it stays awake only while Quenlor is working."
          button.switch[role=switch][aria-label=Stop this computer sleeping while Quenlor runs][aria-checked=false][type=button]
            span.switch-knob
        div.row.row-switch
          div.row-text
            div.row-label "Stay awake with the lid closed"
            div.row-sub "Only while plugged in. Don’t put the laptop in a bag while it’s awake, as it can overheat."
          button.switch[role=switch][aria-label=Stay awake with the lid closed][aria-checked=false][type=button]
            span.switch-knob
    section.group
      div.group-head
        h2.group-title "Add later if you want"
      div.group-box
        div.row[data-kind=android]
          span.row-icon
            svg[android]
          div.row-text
            div.row-title "Android apps"
            div.row-sub "The Android SDK and Java, for the Android emulator and installing on your phone."
          div.row-actions
            button.button[type=button] "Set up"
        div.row[data-kind=ai]
          span.row-icon
            svg[sparkle]
          div.row-text
            div.row-title "AI on this computer"
            div.row-sub "Run models here with no subscription. They’re large downloads."
          div.row-actions
            span.ready "Installed"
              svg[check]
    button.button.primary.wide[type=button] "Done"
`,
};
