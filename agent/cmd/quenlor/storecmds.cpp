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
    if (!r.wrote.empty()) {
      std::string line =
          base::Format("Placeholder icon %q: %d files\n", placeholdericon::Initials(name), r.wrote.size());
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    return r.err;
  });
}

}  // namespace

void addStoreCommands(CLI::App& root) {
  addStoreCopyCmd(root);
  addPlaceholderIconCmd(root);
}

}  // namespace quenlor::cmd
