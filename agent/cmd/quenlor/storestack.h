// The store commands' heavy half as a module of its own (quenlor-agent-store.so
// beside the program): unpacking a store copy or an update package, packing
// an offline export, a cloud build's project and a website's package
// (libarchive, which brings libxml2 and ICU), drawing placeholder icons and
// a website's home-screen icons (the picture libraries: librsvg with cairo,
// which bring X11 and fontconfig, and the PNG, JPEG, WebP, GIF and FreeType
// decoders) are mapped the first time a copy is unpacked, an export or a
// website packed, a voice pack unpacked or an icon drawn. The module hands
// the full command tree the packages' functions through the table below;
// their headers stay the interface (for the home-screen icons, the hosting
// package's inner header: they are drawn nowhere else).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/headless/update.h"
#include "agent/internal/hosting/deploypack.h"
#include "agent/internal/hosting/homescreen_internal.h"
#include "agent/internal/offlineexport/tar.h"
#include "agent/internal/placeholdericon/placeholdericon.h"
#include "agent/internal/publish/packwriter.h"
#include "agent/internal/storecopy/storecopy.h"
#include "agent/internal/voice/setup.h"

namespace quenlor::cmd {

/// What the module exports, under kStoreStackEntry.
struct StoreStack {
  base::Result<uint64_t> (*extract)(std::string_view archive, const std::string& dest,
                                    const storecopy::Limits& limits);
  std::string (*initials)(std::string_view name);
  std::string (*name_for)(const std::string& dir);
  placeholdericon::Applied (*apply)(const std::string& dir, std::string_view name);
  placeholdericon::Applied (*apply_picture)(const std::string& dir, const std::string& iconPath,
                                            const std::string& fgPath, std::string_view bg);
  base::Result<uint64_t> (*write_tar)(const std::string& archive, const std::string& exportDir,
                                      const std::vector<std::string>& names);
  base::Status (*fetch_pack)(const voice::ModelPack& pack, const std::string& dir,
                             const std::function<void(int64_t)>& progress, const base::Stop& stop);
  base::Result<hosting::home::Icons> (*app_icons)(const std::vector<hosting::DeployFile>& files,
                                                  const std::string& projectPath, std::string_view name);
  base::Result<std::string> (*extract_update)(const std::string& archive, const std::string& dest,
                                              const headless::ExtractLimits& limits);
  base::Result<std::unique_ptr<publish::PackWriter>> (*pack_writer)(int fd);
  base::Status (*deploy_pack)(int fd, const std::vector<hosting::DeployFile>& files);
};

inline constexpr const char* kStoreStackModule = "quenlor-agent-store.so";
inline constexpr const char* kStoreStackEntry = "quenlor_store_stack";

}  // namespace quenlor::cmd
