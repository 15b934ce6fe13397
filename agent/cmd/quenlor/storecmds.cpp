#include "agent/cmd/quenlor/storecmds.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "agent/internal/placeholdericon/placeholdericon.h"
#include "agent/internal/storecopy/storecopy.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace quenlor::cmd {

namespace {

void addStoreCopyCmd(CLI::App& root) {
  struct Flags {
    std::string api, name, into, url;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = root.add_subcommand("store-copy", "Make your own copy of a Web store app");
  cmd->group("");
  cmd->add_option("--api", f->api, "this computer's Quenlor server (default: from the config)");
  cmd->add_option("--name", f->name, "the app's name (names the folder)");
  cmd->add_option("--into", f->into, "the projects folder the copy goes in");
  cmd->add_option("--url", f->url, "the one-time download link");
  SetRun(cmd, [f]() -> base::Status {
    std::string api = f->api;
    if (api.empty()) {
      auto cfg = loadConfig();
      if (!cfg) return base::Fail(cfg.error());
      api = cfg->APIURL;
    }
    if (f->into.empty()) return base::Fail("which projects folder? (none given)");
    storecopy::Options o;
    o.DownloadURL = f->url;
    o.Name = f->name;
    o.Root = f->into;
    o.APIURL = api;
    o.Log = [](std::string_view line) {
      std::string text(line);
      text += '\n';
      base::WriteLine(2, text);
    };
    auto r = storecopy::Import(&G().stop, o);
    if (!r) return base::Fail(r.error());
    nlohmann::ordered_json j;
    j["files"] = r->Files;
    j["folder"] = r->Folder;
    j["path"] = r->Path;
    j["saved"] = r->Saved;
    std::string line = "QUENLOR_STORE_COPY " + base::EncodeJSON(j) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return base::Ok();
  });
}

void printWritten(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

constexpr const char* kAppIconHelp =
    "Set the project's app icon and favicon from one square picture.\n"
    "\n"
    "The picture: an SVG (with a viewBox; shapes, paths and gradients — no <text>, draw letters\n"
    "as paths) or a PNG/JPEG (cropped to its middle square). Draw it full-bleed: iPhone and Android\n"
    "round the corners themselves.\n"
    "\n"
    "--foreground: the symbol alone on a transparent background, for Android's adaptive and\n"
    "themed (monochrome) icons. Without it Android shows the whole picture, slightly smaller.\n"
    "--background: the color behind it (default: the picture's corner color).";

void addAppIconCmd(CLI::App& root) {
  struct Flags {
    std::string icon, dir = ".", foreground, background;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = root.add_subcommand("app-icon", "Set the project's app icon / favicon from one picture");
  cmd->footer(kAppIconHelp);
  cmd->add_option("icon", f->icon, "the picture: icon.svg, icon.png or icon.jpg")->required();
  cmd->add_option("dir", f->dir, "the project folder");
  cmd->add_option("--foreground", f->foreground, "the symbol alone on transparency (Android adaptive + themed icons)");
  cmd->add_option("--background", f->background,
                  "the color behind the icon, like #1E6B52 (default: the picture's corner color)");
  SetRun(cmd, [f]() -> base::Status {
    auto r = placeholdericon::ApplyPicture(f->dir, f->icon, f->foreground, f->background);
    if (!r.err) return r.err;
    if (r.wrote.empty())
      return base::Fail(base::Format(
          "found no app icon or favicon to set in %s (an Expo app.json, an Xcode/Android project or a website's "
          "index.html)",
          f->dir));
    std::string text = base::Format("App icon set: %d files\n", r.wrote.size());
    for (const std::string& path : r.wrote) text += "  " + path + "\n";
    printWritten(text);
    return base::Ok();
  });
}

void addPlaceholderIconCmd(CLI::App& root) {
  struct Flags {
    std::string dir = ".", name;
  };
  auto f = std::make_shared<Flags>();
  CLI::App* cmd = root.add_subcommand("placeholder-icon", "Give a new project an icon with its initials");
  cmd->group("");
  cmd->add_option("dir", f->dir, "the project folder");
  cmd->add_option("--name", f->name, "the app's name (default: from app.json, package.json or the folder)");
  SetRun(cmd, [f]() -> base::Status {
    std::string name = f->name.empty() ? placeholdericon::NameFor(f->dir) : f->name;
    auto r = placeholdericon::Apply(f->dir, name);
    // The count is printed also when a slot failed; the failure is the result.
    if (!r.wrote.empty())
      printWritten(base::Format("Placeholder icon %q: %d files\n", placeholdericon::Initials(name), r.wrote.size()));
    return r.err;
  });
}

}  // namespace

void addStoreCommands(CLI::App& root) {
  addStoreCopyCmd(root);
  addAppIconCmd(root);
  addPlaceholderIconCmd(root);
}

}  // namespace quenlor::cmd
