// Gathering the engine's suggestions and applying one of them by its id.
#include "agent/internal/cleanup/internal.h"

namespace quenlor::cleanup {

std::vector<Suggestion> Suggest(const base::Stop& ctx, const Env& env) {
  std::vector<Suggestion> out;
  auto add = [&out](std::vector<Suggestion> more) {
    for (Suggestion& s : more) out.push_back(std::move(s));
  };
  add(ModelSuggestions(ctx, env));
  add(PartialSuggestions(env));
  if (env.OS == "darwin") {
    add(SimulatorSuggestions(ctx, env));
    add(RuntimeSuggestions(ctx, env));
  }
  add(AvdSuggestions(env));
  add(SdkSuggestions(env));
  add(StudioSuggestions(env));
  return out;
}

base::Result<uint64_t> Apply(const base::Stop& ctx, const Env& env, const std::string& id) {
  const size_t colon = id.find(':');
  const std::string word = id.substr(0, colon);
  const std::string target = colon == std::string::npos ? "" : id.substr(colon + 1);
  std::vector<Suggestion> current;
  if (word == "model") current = ModelSuggestions(ctx, env);
  else if (word == "modelpart") current = PartialSuggestions(env);
  else if (word == "sim") current = SimulatorSuggestions(ctx, env);
  else if (word == "simrt") current = RuntimeSuggestions(ctx, env);
  else if (word == "avd" || word == "avddel") current = AvdSuggestions(env);
  else if (word == "sdk") current = SdkSuggestions(env);
  else if (word == "studio") current = StudioSuggestions(env);
  else return base::Fail("unknown suggestion");
  const Suggestion* found = nullptr;
  for (const Suggestion& s : current)
    if (s.ID == id) found = &s;
  if (!found) return base::Fail("no longer suggested (used since, or already gone)");
  if (!found->InUse.empty()) return base::Fail("not deleted: " + found->InUse);
  base::Status done;
  auto xcrun = [&](std::vector<std::string> args) -> base::Status {
    if (!env.LookPath || !env.Run) return base::Fail("xcrun isn't available");
    auto x = env.LookPath("xcrun");
    if (!x) return base::Fail(x.error());
    return env.Run(ctx, *x, args);
  };
  if (word == "model") done = DeleteModels(ctx, env, id);
  else if (word == "modelpart") done = DeletePartials(env, target);
  else if (word == "sim") done = xcrun({"simctl", "erase", target});
  else if (word == "simrt") done = xcrun({"simctl", "runtime", "delete", target});
  else if (word == "avd") done = WipeAVD(env, target);
  else if (word == "avddel") done = DeleteAVD(env, target);
  else if (word == "sdk") done = Remove(env, SdkRoots(env), target);
  else if (word == "studio") done = DeleteStudio(env, target);
  if (!done) return base::Fail(done.error());
  return found->Bytes;
}

}  // namespace quenlor::cleanup
