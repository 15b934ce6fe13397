// SVG rasterising with librsvg onto cairo. The handle is made without a
// base file or URL, so librsvg refuses every reference to another file or
// address (only data: URLs load): a document can't make the program read
// what it names.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstring>

#include "pkg/base/format.h"
#include "pkg/picture/picture.h"

namespace quenlor::picture {

namespace {

constexpr int kMaxSVGSide = 16384;
constexpr const char* kNeedsViewBox = "the SVG needs a viewBox (e.g. viewBox=\"0 0 1024 1024\")";

struct Held {
  RsvgHandle* handle = nullptr;
  GInputStream* stream = nullptr;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  GError* err = nullptr;
  ~Held() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
    if (handle) g_object_unref(handle);
    if (stream) g_object_unref(stream);
    if (err) g_error_free(err);
  }
};

}  // namespace

base::Result<Image> RasterSVG(std::string_view data, int side) {
  if (side <= 0 || side > kMaxSVGSide) return base::Fail(base::Format("can't draw an SVG %d pixels wide", side));
  Held h;
  h.stream = g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
  // No base file: references to files and addresses are refused.
  h.handle = rsvg_handle_new_from_stream_sync(h.stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &h.err);
  if (!h.handle) return base::Fail(base::Format("couldn't read the SVG: %v", h.err ? h.err->message : "unreadable data"));

  gboolean hasW = FALSE, hasH = FALSE, hasVB = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(h.handle, &hasW, &lw, &hasH, &lh, &hasVB, &vb);
  if (!hasVB || !(vb.width > 0) || !(vb.height > 0)) return base::Fail(kNeedsViewBox);

  h.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  if (cairo_surface_status(h.surface) != CAIRO_STATUS_SUCCESS) return base::Fail("couldn't draw the SVG: out of memory");
  h.cr = cairo_create(h.surface);
  // The view box onto the whole square, each axis scaled on its own; the
  // document is then laid out in a viewport equal to its view box, so
  // librsvg's own mapping is the identity.
  cairo_scale(h.cr, side / vb.width, side / vb.height);
  cairo_translate(h.cr, -vb.x, -vb.y);
  if (!rsvg_handle_render_document(h.handle, h.cr, &vb, &h.err))
    return base::Fail(base::Format("couldn't read the SVG: %v", h.err ? h.err->message : "unreadable data"));
  cairo_surface_flush(h.surface);

  Image out = Image::New(side, side);
  const unsigned char* px = cairo_image_surface_get_data(h.surface);
  const int stride = cairo_image_surface_get_stride(h.surface);
  for (int y = 0; y < side; y++) {
    const auto* row = reinterpret_cast<const uint32_t*>(px + static_cast<size_t>(y) * stride);
    uint8_t* o = out.Pixel(0, y);
    for (int x = 0; x < side; x++, o += 4) {
      const uint32_t v = row[x];  // premultiplied ARGB in a native word
      o[0] = static_cast<uint8_t>(v >> 16), o[1] = static_cast<uint8_t>(v >> 8), o[2] = static_cast<uint8_t>(v),
      o[3] = static_cast<uint8_t>(v >> 24);
    }
  }
  return out;
}

}  // namespace quenlor::picture
