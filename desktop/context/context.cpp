#include "desktop/context/context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

namespace quenlor::desktop::context {

namespace {

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

std::string TakeGError(GError* err, std::string_view fallback) {
  std::string msg = err ? err->message : std::string(fallback);
  if (err) g_error_free(err);
  return msg;
}

}  // namespace

base::Result<Icon> DecodeIcon(std::string_view image, int size) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* err = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(image.data()), image.size(), &err)) {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return base::Fail(TakeGError(err, "unreadable image"));
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &err)) return base::Fail(TakeGError(err, "unreadable image"));
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return base::Fail("unreadable image");
  GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(decoded, size, size, GDK_INTERP_BILINEAR));
  if (!scaled) return base::Fail("cannot scale the image");
  GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(scaled.get(), FALSE, 0, 0, 0));
  if (!rgba) return base::Fail("cannot convert the image to RGBA");
  Icon icon;
  icon.width = gdk_pixbuf_get_width(rgba.get());
  icon.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  icon.rgba.reserve(static_cast<size_t>(icon.width) * icon.height * 4);
  for (int row = 0; row < icon.height; ++row)
    icon.rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<size_t>(row) * stride,
                     static_cast<size_t>(icon.width) * 4);
  return icon;
}

base::Result<AppContext> GeneratedContext(AssetTable assets, const ContextOptions& opts) {
  AppContext ctx;
  Config& c = ctx.config;

  c.windows.push_back(WindowConfig{});
  auto dev_url = base::ParseURL("http://localhost:1420/");
  if (!dev_url) return base::Fail(dev_url.error().Wrap("development server address"));
  c.dev.dev_url = std::move(*dev_url);

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.external_bin = {"binaries/quenlor-agent"};

  c.plugins["updater"] = {{"endpoints", nlohmann::json::array({kUpdateEndpoint})}, {"pubkey", kUpdaterPublicKey}};

  ctx.assets = std::move(assets);

  const int size = opts.icon_size < 1 ? 32 : opts.icon_size;
  std::optional<std::string> mark = ctx.assets.Get(kProductMarkPath);
  base::Result<Icon> icon = mark ? DecodeIcon(*mark, size) : base::Fail(std::string("the product mark is missing"));
  if (icon)
    ctx.default_window_icon = std::move(*icon);
  else
    opts.log.Warn("failed to load the default window icon from the application icon resource: " +
                  icon.error().message());

  auto version = ParseSemVer(kVersion);
  if (!version) return base::Fail(version.error());
  ctx.package = PackageInfo{
      .name = kProductName,
      .version = *version,
      .authors = "Quenlor <packaging@quenlor.dev>",
      .description = "Quenlor desktop: runs the Quenlor agent on this computer",
      .package_name = "quenlor",
  };

  ctx.access = ApplicationAccessRules();
  return ctx;
}

}  // namespace quenlor::desktop::context
