// The entry of quenlor-agent-store.so (see storestack.h): the packages
// themselves (store copies, placeholder icons, the offline export's archive,
// the voice packs' download, a website's home-screen icons and package, the
// headless updater's packages, a cloud build's project pack), linked with
// libarchive and the picture libraries.
#include "agent/cmd/quenlor/storestack.h"

namespace quenlor::cmd {
namespace {

base::Result<uint64_t> Extract(std::string_view archive, const std::string& dest, const storecopy::Limits& limits) {
  return storecopy::Extract(archive, dest, limits);
}
std::string Initials(std::string_view name) { return placeholdericon::Initials(name); }
std::string NameFor(const std::string& dir) { return placeholdericon::NameFor(dir); }
placeholdericon::Applied Apply(const std::string& dir, std::string_view name) {
  return placeholdericon::Apply(dir, name);
}
placeholdericon::Applied ApplyPicture(const std::string& dir, const std::string& iconPath, const std::string& fgPath,
                                      std::string_view bg) {
  return placeholdericon::ApplyPicture(dir, iconPath, fgPath, bg);
}

base::Result<uint64_t> WriteTar(const std::string& archive, const std::string& exportDir,
                                const std::vector<std::string>& names) {
  return offlineexport::WriteTar(archive, exportDir, names);
}

base::Status FetchPack(const voice::ModelPack& pack, const std::string& dir,
                       const std::function<void(int64_t)>& progress, const base::Stop& stop) {
  return voice::FetchPack(pack, dir, progress, stop);
}

base::Result<hosting::home::Icons> AppIcons(const std::vector<hosting::DeployFile>& files,
                                            const std::string& projectPath, std::string_view name) {
  return hosting::home::AppIcons(files, projectPath, name);
}

base::Result<std::string> ExtractUpdate(const std::string& archive, const std::string& dest,
                                        const headless::ExtractLimits& limits) {
  return headless::ExtractTarGz(archive, dest, limits);
}

base::Result<std::unique_ptr<publish::PackWriter>> PackWriter(int fd) { return publish::openPackWriter(fd); }

base::Status DeployPack(int fd, const std::vector<hosting::DeployFile>& files) {
  return hosting::WriteTarGz(fd, files);
}

constexpr StoreStack kStack = {Extract,   Initials, NameFor,       Apply,      ApplyPicture, WriteTar,
                               FetchPack, AppIcons, ExtractUpdate, PackWriter, DeployPack};

}  // namespace
}  // namespace quenlor::cmd

extern "C" __attribute__((visibility("default"))) const quenlor::cmd::StoreStack* quenlor_store_stack() {
  return &quenlor::cmd::kStack;
}
