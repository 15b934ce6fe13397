// Classification internals: the facts Detect gathers from a project folder,
// the part of package.json it reads, and the decision table over them.
// Shared by detect.cpp and ssr.cpp and by their tests.
#pragma once

#include <re2/re2.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/hosting/hosting.h"
#include "agent/internal/hosting/ssr.h"

namespace quenlor::hosting {

/// What detection reads of package.json.
struct PackageJSON {
  std::map<std::string, std::string> Scripts;
  std::map<std::string, std::string> Dependencies;
  std::map<std::string, std::string> DevDependencies;

  /// "build" is a script with a non-empty command.
  bool HasBuildScript() const;
  /// The name is in the dependencies or the dev dependencies.
  bool Has(std::string_view name) const;
};

/// Decodes package.json: members "scripts", "dependencies" and
/// "devDependencies" (names in any case), each an object of texts. nullopt
/// when the text does not parse or one of those values is of another type.
std::optional<PackageJSON> ParsePackageJSON(std::string_view text);

/// The facts the decision table reads.
struct Inputs {
  std::optional<PackageJSON> pkg;
  std::string nextConfig;
  std::string astroConfig;
  std::string nuxtConfig;
  std::string svelteConfig;
  std::string viteConfig;
  std::string rrConfig;
  bool astroOnDemand = false;
  std::optional<WorkerEntry> worker;
  std::string expoConfig;
  bool hasRootIndexHTML = false;
  bool hasHugoConfig = false;
  bool hasJekyllConfig = false;
  bool hasDockerfile = false;
  std::optional<Override> override;

  /// pkg is there and names the dependency.
  bool Has(std::string_view name) const { return pkg && pkg->Has(name); }
  bool HasBuildScript() const { return pkg && pkg->HasBuildScript(); }
};

/// Options of every detection pattern. The patterns are ASCII; Latin-1 makes
/// each byte of a configuration file one character, so bytes that are not
/// UTF-8 still count as "any other character" in negated classes.
RE2::Options PatternOptions();
/// The pattern matches somewhere in text; an empty text never matches.
bool Matches(const RE2& re, std::string_view text);

/// Runs the decision table and sets Deployable by the caps.
Classification Classify(const Inputs& in, Caps caps);

/// The text of the first of the names in dir that can be read and is not
/// empty; "" when there is none.
std::string FirstConfig(const std::string& dir, const std::vector<std::string_view>& names);
/// base::IsFile holds for dir joined with one of the names.
bool AnyFile(const std::string& dir, const std::vector<std::string_view>& names);
/// The quoted value of the first `outDir: '...'` in the configuration text; "" when none.
std::string ConfigOutDir(std::string_view cfg);

bool NextExports(std::string_view cfg);
bool AstroServer(std::string_view cfg);
bool NuxtStatic(std::string_view cfg);
bool SvelteStaticAdapter(std::string_view cfg);
/// Astro renders on demand: server output, or the Cloudflare adapter with a page that opts out of prerendering.
bool AstroSSR(const Inputs& in);
/// Whether a page below dir/src/pages sets `export const prerender = false`;
/// looks at no more than kAstroScanLimit files.
bool AstroHasOnDemandPage(const std::string& dir);
inline constexpr int kAstroScanLimit = 2000;

/// Matches `@cloudflare/vite-plugin` (React Router built with Cloudflare's Vite plugin).
bool UsesCFVitePlugin(std::string_view viteConfig);

}  // namespace quenlor::hosting
