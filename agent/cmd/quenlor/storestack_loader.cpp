// The store packages' heavy functions as the full command tree sees them:
// the first use loads quenlor-agent-store.so and every call goes into it
// (see storestack.h). Linked into quenlor-agent-full ahead of the
// libraries, so that their own definitions, and libarchive and the picture
// libraries with them, stay out.
#include "agent/cmd/quenlor/modules.h"
#include "agent/cmd/quenlor/storestack.h"

namespace quenlor {
namespace {

const base::Result<const cmd::StoreStack*>& Stack() {
  return cmd::ModuleTable<cmd::StoreStack>(cmd::kStoreStackModule, cmd::kStoreStackEntry, "");
}

}  // namespace

namespace storecopy {

base::Result<uint64_t> Extract(std::string_view archive, const std::string& dest, const Limits& limits) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error().Wrap("unpack the copy"));
  return (*stack)->extract(archive, dest, limits);
}

}  // namespace storecopy

namespace placeholdericon {

// Without the module there is no icon to draw; the names fall back to the
// plain ones, and Apply says why it wrote nothing.
std::string Initials(std::string_view name) {
  const auto& stack = Stack();
  return stack ? (*stack)->initials(name) : std::string("A");
}

std::string NameFor(const std::string& dir) {
  const auto& stack = Stack();
  return stack ? (*stack)->name_for(dir) : std::string();
}

Applied Apply(const std::string& dir, std::string_view name) {
  const auto& stack = Stack();
  if (!stack) return Applied{{}, base::Fail(stack.error().Wrap("placeholder icon"))};
  return (*stack)->apply(dir, name);
}

Applied ApplyPicture(const std::string& dir, const std::string& iconPath, const std::string& fgPath,
                     std::string_view bg) {
  const auto& stack = Stack();
  if (!stack) return Applied{{}, base::Fail(stack.error().Wrap("app icon"))};
  return (*stack)->apply_picture(dir, iconPath, fgPath, bg);
}

}  // namespace placeholdericon

namespace offlineexport {

base::Result<uint64_t> WriteTar(const std::string& archive, const std::string& exportDir,
                                const std::vector<std::string>& names) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error().Wrap("pack the bundle"));
  return (*stack)->write_tar(archive, exportDir, names);
}

}  // namespace offlineexport

namespace publish {

base::Result<std::unique_ptr<PackWriter>> openPackWriter(int fd) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error().Wrap("pack the project"));
  return (*stack)->pack_writer(fd);
}

}  // namespace publish

namespace voice {

base::Status FetchPack(const ModelPack& pack, const std::string& dir, const std::function<void(int64_t)>& progress,
                       const base::Stop& stop) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error().Wrap("unpack " + pack.name));
  return (*stack)->fetch_pack(pack, dir, progress, stop);
}

}  // namespace voice

namespace hosting::home {

// Without the module there are no icons to draw: the deploy says why.
base::Result<Icons> AppIcons(const std::vector<DeployFile>& files, const std::string& projectPath,
                             std::string_view name) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error().Wrap("the picture libraries"));
  return (*stack)->app_icons(files, projectPath, name);
}

}  // namespace hosting::home

namespace hosting {

base::Status WriteTarGz(int fd, const std::vector<DeployFile>& files) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error().Wrap("pack the website"));
  return (*stack)->deploy_pack(fd, files);
}

}  // namespace hosting

namespace headless {

base::Result<std::string> ExtractTarGz(const std::string& archive, const std::string& dest,
                                       const ExtractLimits& limits) {
  const auto& stack = Stack();
  if (!stack) return base::Fail(stack.error().Wrap("unpack the update"));
  return (*stack)->extract_update(archive, dest, limits);
}

}  // namespace headless
}  // namespace quenlor
