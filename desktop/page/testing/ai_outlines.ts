// The outlines that the AI view's screen cases expect (see screen_outlines.ts).
export const AI_OUTLINES: Record<string, string> = {
  "ai-serving": `
palette rgb(244, 242, 236)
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
                span.tag "Subscription"
              div.row-sub "Signed in"
            div.row-actions
              button.button.quiet[type=button] "Sign out"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "Signed in"
            div.row-actions
              button.button.quiet[type=button] "Sign out"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
            div.row-actions
              button.button[type=button] "Sign in"
        p.group-foot "Chats use your own AI subscription. Sign-ins stay on this computer."
      section.group
        div.group-head
          h2.group-title "Models on this computer"
        div.group-box
          div.row[data-kind=model]
            div.row-text
              div.row-title "qwen3:4b"
            div.row-value "2.5 GB"
            div.row-actions
              button.button.quiet.destructive[type=button] "Remove"
          div.row[data-kind=model]
            div.row-text
              div.row-title "llama3.2:latest"
            div.row-value "1.9 GB"
            div.row-actions
              button.button.quiet.destructive[type=button] "Remove"
      section.group
        div.group-head
          h2.group-title "Download models"
        div.group-box
          div.row.search-row[data-kind=search]
            span.row-icon
              svg[search]
            input.field.search-field[aria-label=Search models][type=search][placeholder=Search, e.g. qwen, llama, deepseek]
          div.row.row-stacked.library-model[data-kind=library]
            div.model-head
              span.model-name "qwen3"
              span.tag "tools"
              span.tag "thinking"
              span.model-pulls "1.2M downloads"
            p.model-description "Fast model with tools and thinking."
            div.chips
              span.chip.chip-installed[title=qwen3:4b is downloaded] "4b"
                svg[check]
              span.chip.chip-status "8b · 42%"
              button.chip.chip-download[title=Download qwen3:14b][type=button] "14b"
                svg[download]
            div.progress[role=progressbar]
              div.progress-fill
            p.model-error.text-error "qwen3:14b: not enough disk space"
          div.row.row-stacked.library-model[data-kind=library]
            div.model-head
              span.model-name "llama3.2"
            div.chips
              span.chip.chip-installed[title=llama3.2 is downloaded] "latest"
                svg[check]
        p.group-foot "From the Ollama library. Bigger sizes are smarter but need more memory."
`,
  "ai-installing": `
palette rgb(244, 242, 236)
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
              div.row-sub "Downloading Ollama"
          div.row[data-kind=install-progress]
            div.progress[role=progressbar]
              div.progress-fill
        p.group-foot "Ollama runs AI models privately on this computer: no cloud, no subscription. Models are large downloads."
`,
  "ai-errors-dark": `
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
          div.row.row-stacked.login-panel[data-kind=login]
            p.login-status.text-error[role=status] "The sign-in helper is missing."
            div.login-buttons
              button.button.primary[type=button] "Try again"
              button.button.quiet[type=button] "Close"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "OpenAI ChatGPT Plus / Pro subscription"
            div.row-actions
              button.button[type=button][disabled] "Sign in"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
            div.row-actions
              button.button[type=button][disabled] "Sign in"
        p.group-foot "Chats use your own AI subscription. Sign-ins stay on this computer."
      section.group
        div.group-head
          h2.group-title "Models on this computer"
        div.group-box
          div.row.row-danger[data-kind=starting]
            div.row-text
              div.row-label "Couldn't start Ollama: port 11434 is in use"
`,
  "ai-no-match-dark": `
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
          h2.group-title "Models on this computer"
        div.group-box
          div.row[data-kind=no-models]
            span.row-icon
              svg[sparkle]
            div.row-text
              div.row-title "No models yet"
              div.row-sub "Download one below to use it in chats."
      section.group
        div.group-head
          h2.group-title "Download models"
        div.group-box
          div.row.search-row[data-kind=search]
            span.row-icon
              svg[search]
            input.field.search-field[aria-label=Search models][type=search][placeholder=Search, e.g. qwen, llama, deepseek]
          div.row.row-muted[data-kind=no-match]
            div.row-text
              div.row-label "No models match “zzz”."
        p.group-foot "Offline: showing a short list."
`,
  "ai-login-ready": `
palette rgb(244, 242, 236)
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
              button.button[type=button][disabled] "Sign in"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "OpenAI ChatGPT Plus / Pro subscription"
            div.row-actions
              button.button[type=button][disabled] "Sign in"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
          div.row.row-stacked.login-panel[data-kind=login]
            button.code-button[title=Copy the code][type=button]
              span.code "WXYZ-1234"
              span.code-copy "Copy"
            p.login-status[role=status] "Enter this code on the page that opened in your browser."
            form.login-prompt
              input.field[aria-label=Paste the code from the page][type=text][placeholder=Paste the code here]
              button.button.primary[type=submit][disabled] "Continue"
            div.login-buttons
              button.button[type=button] "Open sign-in page"
                svg[globe]
              button.button.quiet[type=button] "Cancel"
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
focus input.field[aria-label=Paste the code from the page][type=text][placeholder=Paste the code here]
`,
  "ai-login-ready-dark": `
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
              button.button[type=button][disabled] "Sign in"
          div.row[data-kind=provider-codex]
            div.row-text
              div.row-title "ChatGPT (Codex)"
              div.row-sub "OpenAI ChatGPT Plus / Pro subscription"
            div.row-actions
              button.button[type=button][disabled] "Sign in"
          div.row[data-kind=provider-copilot]
            div.row-text
              div.row-title "GitHub Copilot"
              div.row-sub "GitHub Copilot subscription"
          div.row.row-stacked.login-panel[data-kind=login]
            button.code-button[title=Copy the code][type=button]
              span.code "WXYZ-1234"
              span.code-copy "Copy"
            p.login-status[role=status] "Enter this code on the page that opened in your browser."
            form.login-prompt
              input.field[aria-label=Paste the code from the page][type=text][placeholder=Paste the code here]
              button.button.primary[type=submit][disabled] "Continue"
            div.login-buttons
              button.button[type=button] "Open sign-in page"
                svg[globe]
              button.button.quiet[type=button] "Cancel"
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
focus input.field[aria-label=Paste the code from the page][type=text][placeholder=Paste the code here]
`,
  "ai-returned": `
palette rgb(244, 242, 236)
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
          h2.group-title "Models on this computer"
        div.group-box
          div.row[data-kind=no-models]
            span.row-icon
              svg[sparkle]
            div.row-text
              div.row-title "No models yet"
              div.row-sub "Download one below to use it in chats."
      section.group
        div.group-head
          h2.group-title "Download models"
        div.group-box
          div.row.search-row[data-kind=search]
            span.row-icon
              svg[search]
            input.field.search-field[aria-label=Search models][type=search][placeholder=Search, e.g. qwen, llama, deepseek]
          div.row.row-stacked.library-model[data-kind=library]
            div.model-head
              span.model-name "qwen3"
              span.tag "tools"
              span.tag "thinking"
              span.model-pulls "1.2M downloads"
            p.model-description "Fast model with tools and thinking."
            div.chips
              button.chip.chip-download[title=Download qwen3:4b][type=button] "4b"
                svg[download]
              button.chip.chip-download[title=Download qwen3:8b][type=button] "8b"
                svg[download]
              button.chip.chip-download[title=Download qwen3:14b][type=button] "14b"
                svg[download]
          div.row.row-stacked.library-model[data-kind=library]
            div.model-head
              span.model-name "llama3.2"
            div.chips
              button.chip.chip-download[title=Download llama3.2][type=button] "latest"
                svg[download]
        p.group-foot "From the Ollama library. Bigger sizes are smarter but need more memory."
`,
};
