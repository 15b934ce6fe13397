// The outlines that the Settings view's screen cases expect (see screen_outlines.ts).
export const SETTINGS_OUTLINES: Record<string, string> = {
  "settings-loading": `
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
      button.segment[role=tab][aria-selected=false][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "Settings"
    section.view.view-settings
      section.group
        div.group-head
          h2.group-title "Settings"
        div.group-box
          div.row[data-kind=loading]
            div.row-text
              div.row-label
                span.muted "Loading…"
`,
  "settings-signed-in": `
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
      button.segment[role=tab][aria-selected=false][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "Settings"
    section.view.view-settings
      section.group
        div.group-head
          h2.group-title "Account"
        div.group-box
          div.row[data-kind=account]
            span.row-icon
              svg[person]
            div.row-text
              div.row-title "ada@example.com"
              div.row-sub "This computer is connected to your account."
            div.row-actions
              button.button[type=button] "Sign out"
      section.group
        div.group-head
          h2.group-title "General"
        div.group-box
          div.row[data-kind=folder]
            div.row-text
              div.row-label "Project folder"
              div.row-sub
                span.selectable[title=/home/ada/code] "/home/ada/code"
            div.row-actions
              button.button.quiet[type=button] "Use home folder"
              button.button[type=button] "Choose…"
          div.row[data-kind=appearance]
            div.row-text
              div.row-label "Appearance"
            div.row-actions
              div.segmented[role=radiogroup][aria-label=Appearance]
                button.segment[role=radio][aria-checked=false][type=button] "System"
                button.segment.segment-on[role=radio][aria-checked=true][type=button] "Light"
                button.segment[role=radio][aria-checked=false][type=button] "Dark"
      section.group
        div.group-head
          h2.group-title "Website changes"
        div.group-box
          div.row[data-kind=approve]
            div.row-text
              div.row-label "Approve changes"
            div.row-actions
              select.dropdown[aria-label=Approve changes]
                option "In the Quenlor app"
                option.option-on "Automatically"
        p.group-foot "When an AI chat changes your websites (deploys, settings, database, storage, domains), the change needs your OK."
      section.group
        div.group-head
          h2.group-title "Startup"
        div.group-box
          div.row.row-switch
            div.row-text
              div.row-label "Open at login"
            button.switch.switch-on[role=switch][aria-label=Open at login][aria-checked=true][type=button]
              span.switch-knob
          div.row.row-switch
            div.row-text
              div.row-label "Start Quenlor when this app opens"
            button.switch[role=switch][aria-label=Start Quenlor when this app opens][aria-checked=false][type=button]
              span.switch-knob
          div.row.row-switch
            div.row-text
              div.row-label "Start in the tray only"
              div.row-sub "Without opening this window."
            button.switch[role=switch][aria-label=Start in the tray only][aria-checked=false][type=button]
              span.switch-knob
      section.group
        div.group-head
          h2.group-title "Sleep"
        div.group-box
          div.row[data-kind=keep-awake]
            div.row-text
              div.row-label "Keep this computer awake"
            div.row-actions
              select.dropdown[aria-label=Keep this computer awake]
                option.option-on "While Quenlor is working"
                option "Always"
                option "Never"
          div.row.row-switch
            div.row-text
              div.row-label "Even with the lid closed"
              div.row-sub "Only while plugged in. Don’t put the laptop in a bag while it’s awake: it can overheat."
            button.switch[role=switch][aria-label=Even with the lid closed][aria-checked=false][type=button]
              span.switch-knob
        p.group-foot "Stops sleep so your phone can still reach this computer. The display can still turn off. "While Quenlor is working" includes a connected phone."
      section.group
        div.group-head
          h2.group-title "Android emulator"
        div.group-box
          div.row.row-switch
            div.row-text
              div.row-label "Turn off Google’s apps in the emulator"
              div.row-sub "A lighter, faster emulator. Turn it off if your app needs Google Play services."
            button.switch.switch-on[role=switch][aria-label=Turn off Google’s apps in the emulator][aria-checked=true][type=button]
              span.switch-knob
      section.group
        div.group-head
          h2.group-title "Updates"
        div.group-box
          div.row[data-kind=version]
            div.row-text
              div.row-title "Quenlor 0.2.48"
            div.row-actions
              button.button[type=button] "Check for updates"
        p.group-foot "Updates download by themselves and install when this computer is idle."
`,
  "settings-signed-out-dark": `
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
      button.segment[role=tab][aria-selected=false][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "Settings"
    section.view.view-settings
      section.group
        div.group-head
          h2.group-title "Account"
        div.group-box
          div.row.row-stacked[data-kind=sign-in]
            div.row-text
              div.row-label "Sign in to Quenlor to connect this computer."
            div.row-actions
              button.button.social-button.social-apple[type=button][disabled] "Apple"
                svg.brand.brand-apple
              button.button.social-button.social-google[type=button][disabled] "Continue in your browser…"
                svg.brand.brand-google
              button.button.social-button.social-github[type=button][disabled] "GitHub"
                svg.brand.brand-github
      section.group
        div.group-head
          h2.group-title "General"
        div.group-box
          div.row[data-kind=folder]
            div.row-text
              div.row-label "Project folder"
              div.row-sub "Your home folder"
            div.row-actions
              button.button[type=button] "Choose…"
          div.row[data-kind=appearance]
            div.row-text
              div.row-label "Appearance"
            div.row-actions
              div.segmented[role=radiogroup][aria-label=Appearance]
                button.segment[role=radio][aria-checked=false][type=button] "System"
                button.segment[role=radio][aria-checked=false][type=button] "Light"
                button.segment.segment-on[role=radio][aria-checked=true][type=button] "Dark"
      section.group
        div.group-head
          h2.group-title "Startup"
        div.group-box
          div.row.row-switch
            div.row-text
              div.row-label "Open at login"
            button.switch.switch-on[role=switch][aria-label=Open at login][aria-checked=true][type=button]
              span.switch-knob
          div.row.row-switch
            div.row-text
              div.row-label "Start Quenlor when this app opens"
            button.switch[role=switch][aria-label=Start Quenlor when this app opens][aria-checked=false][type=button]
              span.switch-knob
          div.row.row-switch
            div.row-text
              div.row-label "Start in the tray only"
              div.row-sub "Without opening this window."
            button.switch[role=switch][aria-label=Start in the tray only][aria-checked=false][type=button]
              span.switch-knob
      section.group
        div.group-head
          h2.group-title "Sleep"
        div.group-box
          div.row[data-kind=keep-awake]
            div.row-text
              div.row-label "Keep this computer awake"
            div.row-actions
              select.dropdown[aria-label=Keep this computer awake]
                option "While Quenlor is working"
                option "Always"
                option.option-on "Never"
        p.group-foot "Stops sleep so your phone can still reach this computer. The display can still turn off. "While Quenlor is working" includes a connected phone."
      section.group
        div.group-head
          h2.group-title "Android emulator"
        div.group-box
          div.row.row-switch
            div.row-text
              div.row-label "Turn off Google’s apps in the emulator"
              div.row-sub "A lighter, faster emulator. Turn it off if your app needs Google Play services."
            button.switch.switch-on[role=switch][aria-label=Turn off Google’s apps in the emulator][aria-checked=true][type=button]
              span.switch-knob
      section.group
        div.group-head
          h2.group-title "Updates"
        div.group-box
          div.row[data-kind=version]
            div.row-text
              div.row-title "Quenlor 0.2.48"
            div.row-actions
              button.button[type=button] "Check for updates"
        p.group-foot "Updates download by themselves and install when this computer is idle."
  div.toast[role=status] "Opening Google sign-in in your browser…"
`,
  "settings-approvals-form": `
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
      button.segment[role=tab][aria-selected=false][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "Settings"
    section.view.view-settings
      section.group
        div.group-head
          h2.group-title "Account"
        div.group-box
          div.row[data-kind=account]
            span.row-icon
              svg[person]
            div.row-text
              div.row-title "ada@example.com"
              div.row-sub "This computer is connected to your account."
            div.row-actions
              button.button[type=button] "Sign out"
      section.group
        div.group-head
          h2.group-title "General"
        div.group-box
          div.row[data-kind=folder]
            div.row-text
              div.row-label "Project folder"
              div.row-sub
                span.selectable[title=/home/ada/code] "/home/ada/code"
            div.row-actions
              button.button.quiet[type=button] "Use home folder"
              button.button[type=button] "Choose…"
          div.row[data-kind=appearance]
            div.row-text
              div.row-label "Appearance"
            div.row-actions
              div.segmented[role=radiogroup][aria-label=Appearance]
                button.segment[role=radio][aria-checked=false][type=button] "System"
                button.segment.segment-on[role=radio][aria-checked=true][type=button] "Light"
                button.segment[role=radio][aria-checked=false][type=button] "Dark"
      section.group
        div.group-head
          h2.group-title "Website changes"
        div.group-box
          div.row[data-kind=approve]
            div.row-text
              div.row-label "Approve changes"
            div.row-actions
              select.dropdown[aria-label=Approve changes]
                option "In the Quenlor app"
                option.option-on "Automatically"
          div.row.row-stacked.settings-form[data-kind=approvals-form]
            div.row-label "Sign in once on this computer to turn this on."
            p.form-error "That address looks wrong."
            form.settings-form-step
              input.field[aria-label=Email][type=email][placeholder=you@example.com][autocomplete=email]
              button.button.primary[type=submit] "Email me a code"
            div.settings-providers
              button.button.social-button.social-apple[type=button] "Apple"
                svg.brand.brand-apple
              button.button.social-button.social-google[type=button] "Google"
                svg.brand.brand-google
              button.button.social-button.social-github[type=button] "GitHub"
                svg.brand.brand-github
        p.group-foot "When an AI chat changes your websites (deploys, settings, database, storage, domains), the change needs your OK."
      section.group
        div.group-head
          h2.group-title "Startup"
        div.group-box
          div.row.row-switch
            div.row-text
              div.row-label "Open at login"
            button.switch.switch-on[role=switch][aria-label=Open at login][aria-checked=true][type=button]
              span.switch-knob
          div.row.row-switch
            div.row-text
              div.row-label "Start Quenlor when this app opens"
            button.switch[role=switch][aria-label=Start Quenlor when this app opens][aria-checked=false][type=button]
              span.switch-knob
          div.row.row-switch
            div.row-text
              div.row-label "Start in the tray only"
              div.row-sub "Without opening this window."
            button.switch[role=switch][aria-label=Start in the tray only][aria-checked=false][type=button]
              span.switch-knob
      section.group
        div.group-head
          h2.group-title "Sleep"
        div.group-box
          div.row[data-kind=keep-awake]
            div.row-text
              div.row-label "Keep this computer awake"
            div.row-actions
              select.dropdown[aria-label=Keep this computer awake]
                option.option-on "While Quenlor is working"
                option "Always"
                option "Never"
          div.row.row-switch
            div.row-text
              div.row-label "Even with the lid closed"
              div.row-sub "Only while plugged in. Don’t put the laptop in a bag while it’s awake: it can overheat."
            button.switch[role=switch][aria-label=Even with the lid closed][aria-checked=false][type=button]
              span.switch-knob
        p.group-foot "Stops sleep so your phone can still reach this computer. The display can still turn off. "While Quenlor is working" includes a connected phone."
      section.group
        div.group-head
          h2.group-title "Android emulator"
        div.group-box
          div.row.row-switch
            div.row-text
              div.row-label "Turn off Google’s apps in the emulator"
              div.row-sub "A lighter, faster emulator. Turn it off if your app needs Google Play services."
            button.switch.switch-on[role=switch][aria-label=Turn off Google’s apps in the emulator][aria-checked=true][type=button]
              span.switch-knob
      section.group
        div.group-head
          h2.group-title "Updates"
        div.group-box
          div.row[data-kind=version]
            div.row-text
              div.row-title "Quenlor 0.2.48"
            div.row-actions
              button.button[type=button] "Check for updates"
        p.group-foot "Updates download by themselves and install when this computer is idle."
dialogs 1
`,
  "settings-approvals-code-dark": `
palette rgb(19, 24, 22)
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
      button.segment[role=tab][aria-selected=false][type=button] "AI"
      button.segment[role=tab][aria-selected=false][type=button] "Tools"
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "Settings"
    section.view.view-settings
      section.group
        div.group-head
          h2.group-title "Account"
        div.group-box
          div.row[data-kind=account]
            span.row-icon
              svg[person]
            div.row-text
              div.row-title "ada@example.com"
              div.row-sub "This computer is connected to your account."
            div.row-actions
              button.button[type=button] "Sign out"
      section.group
        div.group-head
          h2.group-title "General"
        div.group-box
          div.row[data-kind=folder]
            div.row-text
              div.row-label "Project folder"
              div.row-sub
                span.selectable[title=/home/ada/code] "/home/ada/code"
            div.row-actions
              button.button.quiet[type=button] "Use home folder"
              button.button[type=button] "Choose…"
          div.row[data-kind=appearance]
            div.row-text
              div.row-label "Appearance"
            div.row-actions
              div.segmented[role=radiogroup][aria-label=Appearance]
                button.segment[role=radio][aria-checked=false][type=button] "System"
                button.segment[role=radio][aria-checked=false][type=button] "Light"
                button.segment.segment-on[role=radio][aria-checked=true][type=button] "Dark"
      section.group
        div.group-head
          h2.group-title "Website changes"
        div.group-box
          div.row[data-kind=approve]
            div.row-text
              div.row-label "Approve changes"
            div.row-actions
              select.dropdown[aria-label=Approve changes]
                option "In the Quenlor app"
                option.option-on "Automatically"
          div.row.row-stacked.settings-form[data-kind=approvals-form]
            div.row-label "Sign in once on this computer to turn this on."
            form.settings-form-step
              input.field.code[aria-label=Code][type=text][placeholder=123456][autocomplete=one-time-code][inputmode=numeric]
              button.button.primary[type=submit][disabled] "Sign in"
            div.settings-providers
              button.button.social-button.social-apple[type=button] "Apple"
                svg.brand.brand-apple
              button.button.social-button.social-google[type=button] "Google"
                svg.brand.brand-google
              button.button.social-button.social-github[type=button] "GitHub"
                svg.brand.brand-github
        p.group-foot "When an AI chat changes your websites (deploys, settings, database, storage, domains), the change needs your OK."
      section.group
        div.group-head
          h2.group-title "Startup"
        div.group-box
          div.row.row-switch
            div.row-text
              div.row-label "Open at login"
            button.switch.switch-on[role=switch][aria-label=Open at login][aria-checked=true][type=button]
              span.switch-knob
          div.row.row-switch
            div.row-text
              div.row-label "Start Quenlor when this app opens"
            button.switch[role=switch][aria-label=Start Quenlor when this app opens][aria-checked=false][type=button]
              span.switch-knob
          div.row.row-switch
            div.row-text
              div.row-label "Start in the tray only"
              div.row-sub "Without opening this window."
            button.switch[role=switch][aria-label=Start in the tray only][aria-checked=false][type=button]
              span.switch-knob
      section.group
        div.group-head
          h2.group-title "Sleep"
        div.group-box
          div.row[data-kind=keep-awake]
            div.row-text
              div.row-label "Keep this computer awake"
            div.row-actions
              select.dropdown[aria-label=Keep this computer awake]
                option.option-on "While Quenlor is working"
                option "Always"
                option "Never"
          div.row.row-switch
            div.row-text
              div.row-label "Even with the lid closed"
              div.row-sub "Only while plugged in. Don’t put the laptop in a bag while it’s awake: it can overheat."
            button.switch[role=switch][aria-label=Even with the lid closed][aria-checked=false][type=button]
              span.switch-knob
        p.group-foot "Stops sleep so your phone can still reach this computer. The display can still turn off. "While Quenlor is working" includes a connected phone."
      section.group
        div.group-head
          h2.group-title "Android emulator"
        div.group-box
          div.row.row-switch
            div.row-text
              div.row-label "Turn off Google’s apps in the emulator"
              div.row-sub "A lighter, faster emulator. Turn it off if your app needs Google Play services."
            button.switch.switch-on[role=switch][aria-label=Turn off Google’s apps in the emulator][aria-checked=true][type=button]
              span.switch-knob
      section.group
        div.group-head
          h2.group-title "Updates"
        div.group-box
          div.row[data-kind=version]
            div.row-text
              div.row-title "Quenlor 0.2.48"
            div.row-actions
              button.button[type=button] "Check for updates"
        p.group-foot "Updates download by themselves and install when this computer is idle."
dialogs 1
focus input.field.code[aria-label=Code][type=text][placeholder=123456][autocomplete=one-time-code][inputmode=numeric]
`,
};
