// The outlines that the Tools view's screen cases expect (see screen_outlines.ts).
export const TOOLS_OUTLINES: Record<string, string> = {
  "tools": `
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
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "Tools"
        span.badge[aria-label=2 to install] "2"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.view.view-tools
      section.group
        div.group-head
          h2.group-title "To install"
        div.group-box
          div.row[data-kind=tool]
            div.row-text
              div.row-label "Git"
              div.row-sub "Downloading · 42%"
          div.row.row-progress
            div.progress[role=progressbar]
              div.progress-fill
          div.row.row-danger[data-kind=tool]
            div.row-text
              div.row-label "Java"
              div.row-sub "Couldn’t reach the download host"
            div.row-actions
              button.button[type=button] "Try again"
          div.row[data-kind=tool]
            div.row-text
              div.row-label "Gradle"
            div.row-actions
              button.button[type=button] "Install"
        p.group-foot "Quenlor downloads and sets these up for you."
      section.group
        div.group-head
          h2.group-title "Android apps"
        div.group-box
          div.row[data-kind=emulator-android]
            span.row-icon
              svg[phone-android]
            div.row-text
              div.row-label "Android emulator"
            div.row-actions
              button.button[type=button] "Set up"
          div.collapsible.collapsible-open[data-kind=os-versions]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "Other Android versions"
            div.collapsible-body
              div.row[data-kind=os-version]
                div.row-text
                  div.row-label "Android 14"
                div.row-actions
                  span.state-word.state-success "Installed"
                    svg[check]
              div.row[data-kind=os-version]
                div.row-text
                  div.row-label "Android 15"
                div.row-actions
                  button.button[type=button] "Download"
                    svg[download]
      section.group
        div.group-head
          h2.group-title "Installed"
        div.group-box
          div.collapsible[data-kind=installed]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "2 tools ready"
              span.collapsible-aside "Node.js, Android SDK"
`,
  "tools-mac": `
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
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "Tools"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.view.view-tools
      section.group
        div.group-head
          h2.group-title "iPhone apps"
          div.group-action
            button.button.quiet[type=button] "Check again"
              svg[reload]
        div.group-box
          div.row[data-kind=check]
            div.row-text
              div.row-label "Xcode"
            div.row-actions
              span.state-word.state-success "Ready"
                svg[check]
          div.row[data-kind=check]
            div.row-text
              div.row-label "Xcode licence"
              div.row-sub "Accept the licence once in Xcode."
            div.row-actions
              button.button[type=button] "Open Xcode"
              span.state-word.state-warning "Needs setup"
          div.row[data-kind=check]
            div.row-text
              div.row-label "Signing team"
              div.row-sub "Checked at the first build."
            div.row-actions
              span.state-word.state-muted "Not checked"
          div.row[data-kind=check]
            div.row-text
              div.row-label "iPhone for testing"
              div.row-sub "Builds also run in the simulator."
            div.row-actions
              span.state-word.state-muted "Optional"
          div.row[data-kind=emulator-ios]
            span.row-icon
              svg[phone-ios]
            div.row-text
              div.row-label "iPhone simulator"
            div.row-actions
              button.button.quiet[title=Make the emulator again from scratch][type=button] "Set up again"
              span.state-word.state-success "Ready"
                svg[check]
          div.collapsible[data-kind=os-versions]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "Other iOS versions"
        p.group-foot "iPhone builds need these set up outside Quenlor."
      section.group
        div.group-head
          h2.group-title "Android apps"
        div.group-box
          div.row[data-kind=emulator-android]
            span.row-icon
              svg[phone-android]
            div.row-text
              div.row-label "Android emulator"
              div.row-sub "Starting"
          div.row.row-progress
            div.progress.progress-indeterminate[role=progressbar]
              div.progress-band
          div.collapsible[data-kind=os-versions]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "Other Android versions"
      section.group
        div.group-head
          h2.group-title "Installed"
        div.group-box
          div.collapsible.collapsible-open[data-kind=installed]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "4 tools ready"
            div.collapsible-body
              div.row[data-kind=installed-tool]
                div.row-text
                  div.row-label "Xcode"
                div.row-value "16.1"
              div.row[data-kind=installed-tool]
                div.row-text
                  div.row-label "Git"
                div.row-value "2.39.5"
              div.row[data-kind=installed-tool]
                div.row-text
                  div.row-label "Node.js"
                div.row-value "22.11.0"
              div.row[data-kind=installed-tool]
                div.row-text
                  div.row-label "CocoaPods"
                div.row-value "1.16.2"
`,
  "tools-checking": `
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
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "Tools"
        span.badge[aria-label=2 to install] "2"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.view.view-tools
      section.group
        div.group-head
          h2.group-title "To install"
          div.group-action
            button.button.primary[type=button] "Install all"
        div.group-box
          div.row[data-kind=tool]
            div.row-text
              div.row-label "Git"
              div.row-sub "Needed by Quenlor"
            div.row-actions
              button.button[type=button] "Install"
          div.row[data-kind=tool]
            div.row-text
              div.row-label "Node.js"
              div.row-sub "Needed by Quenlor"
            div.row-actions
              button.button[type=button] "Install"
        p.group-foot "Quenlor downloads and sets these up for you."
      section.group
        div.group-head
          h2.group-title "iPhone apps"
          div.group-action
            button.button.quiet[type=button][disabled] "Checking…"
              svg[reload]
        div.group-box
          div.row.row-muted "Checking this Mac…"
          div.row[data-kind=emulator-ios]
            span.row-icon
              svg[phone-ios]
            div.row-text
              div.row-label "iPhone simulator"
            div.row-actions
              button.button[type=button] "Set up"
          div.collapsible.collapsible-open[data-kind=os-versions]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "Other iOS versions"
            div.collapsible-body
              div.row.row-muted "Looking…"
      section.group
        div.group-head
          h2.group-title "Android apps"
        div.group-box
          div.row[data-kind=emulator-android]
            span.row-icon
              svg[phone-android]
            div.row-text
              div.row-label "Android emulator"
            div.row-actions
              button.button[type=button] "Set up"
          div.collapsible[data-kind=os-versions]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "Other Android versions"
      section.group
        div.group-head
          h2.group-title "Installed"
        div.group-box
          div.collapsible[data-kind=installed]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "1 tool ready"
              span.collapsible-aside "Xcode"
`,
  "tools-again": `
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
      button.segment.segment-on[role=tab][aria-selected=true][type=button] "Tools"
      button.segment[role=tab][aria-selected=false][type=button] "Settings"
    section.view.view-tools
      section.group
        div.group-head
          h2.group-title "iPhone apps"
          div.group-action
            button.button.quiet[type=button] "Check again"
              svg[reload]
        div.group-box
          div.row[data-kind=check]
            div.row-text
              div.row-label "first"
              div.row-sub "asked 2"
            div.row-actions
              span.state-word.state-muted "Not checked"
          div.row[data-kind=check]
            div.row-text
              div.row-label "second"
              div.row-sub "asked 2"
            div.row-actions
              span.state-word.state-muted "Not checked"
          div.row[data-kind=emulator-ios]
            span.row-icon
              svg[phone-ios]
            div.row-text
              div.row-label "iPhone simulator"
            div.row-actions
              button.button[type=button] "Set up"
          div.collapsible.collapsible-open[data-kind=os-versions]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "Other iOS versions"
            div.collapsible-body
              div.row[data-kind=os-version]
                div.row-text
                  div.row-label "iOS 18, list read 2"
                div.row-actions
                  span.state-word.state-success "Installed"
                    svg[check]
        p.group-foot "iPhone builds need these set up outside Quenlor."
      section.group
        div.group-head
          h2.group-title "Android apps"
        div.group-box
          div.row[data-kind=emulator-android]
            span.row-icon
              svg[phone-android]
            div.row-text
              div.row-label "Android emulator"
            div.row-actions
              button.button[type=button] "Set up"
          div.collapsible[data-kind=os-versions]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "Other Android versions"
      section.group
        div.group-head
          h2.group-title "Installed"
        div.group-box
          div.collapsible[data-kind=installed]
            button.collapsible-head[type=button]
              svg[chevron]
              span.collapsible-label "1 tool ready"
              span.collapsible-aside "Xcode"
`,
};
