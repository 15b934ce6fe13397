// Decoding of PNG, JPEG, GIF and WebP. Every decoder reads the header
// first and checks the pixel count before a single pixel is decoded.
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "pkg/base/format.h"
#include "pkg/picture/picture.h"

namespace quenlor::picture {

namespace {

// No format allows a side this long in practice; larger claims are broken
// or hostile headers.
constexpr uint64_t kMaxSide = 1u << 20;

enum class Kind { kUnknown, kPNG, kJPEG, kGIF, kWebP };

Kind Sniff(std::string_view d) {
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Kind::kPNG;
  if (d.size() >= 3 && static_cast<uint8_t>(d[0]) == 0xFF && static_cast<uint8_t>(d[1]) == 0xD8 &&
      static_cast<uint8_t>(d[2]) == 0xFF)
    return Kind::kJPEG;
  if (d.size() >= 6 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) return Kind::kGIF;
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return Kind::kWebP;
  return Kind::kUnknown;
}

base::Status CheckSize(uint64_t w, uint64_t h, uint64_t maxPixels) {
  if (w == 0 || h == 0) return base::Fail(base::Format("the picture has no pixels (%dx%d)", w, h));
  if (w > kMaxSide || h > kMaxSide) return base::Fail(base::Format("the picture's size %dx%d is not believable", w, h));
  if (w * h > maxPixels)
    return base::Fail(
        base::Error(base::Format("the picture is too large (%dx%d, more than %d pixels)", w, h, maxPixels))
            .WithKind(std::string(kTooLarge)));
  return base::Ok();
}

void Premultiply(uint8_t* p, size_t pixels) {
  for (size_t i = 0; i < pixels; i++, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    p[0] = static_cast<uint8_t>((p[0] * a + 127) / 255);
    p[1] = static_cast<uint8_t>((p[1] * a + 127) / 255);
    p[2] = static_cast<uint8_t>((p[2] * a + 127) / 255);
  }
}

// ---- PNG: libpng's simplified reader keeps its longjmp inside libpng ----

struct PNGReader {
  png_image img{};
  PNGReader() { img.version = PNG_IMAGE_VERSION; }
  ~PNGReader() { png_image_free(&img); }
  std::string Message() const { return img.message[0] ? std::string(img.message) : "unreadable data"; }
};

base::Result<Size> ProbePNG(PNGReader& r, std::string_view d) {
  // A sixteen-bit file without colour space chunks is sRGB like any other.
  r.img.flags = PNG_IMAGE_FLAG_16BIT_sRGB;
  if (!png_image_begin_read_from_memory(&r.img, d.data(), d.size()))
    return base::Fail("couldn't read the PNG: " + r.Message());
  return Size{static_cast<int>(std::min<uint64_t>(r.img.width, INT32_MAX)),
              static_cast<int>(std::min<uint64_t>(r.img.height, INT32_MAX))};
}

base::Result<Image> DecodePNG(std::string_view d, uint64_t maxPixels) {
  PNGReader r;
  auto size = ProbePNG(r, d);
  if (!size) return base::Fail(size.error());
  if (auto s = CheckSize(r.img.width, r.img.height, maxPixels); !s) return base::Fail(s.error());
  r.img.format = PNG_FORMAT_RGBA;
  Image out = Image::New(static_cast<int>(r.img.width), static_cast<int>(r.img.height));
  if (!png_image_finish_read(&r.img, nullptr, out.rgba.data(), 0, nullptr))
    return base::Fail("couldn't read the PNG: " + r.Message());
  Premultiply(out.rgba.data(), out.rgba.size() / 4);
  return out;
}

// ---- JPEG: libjpeg reports errors by longjmp, so the guarded frames
// below hold plain C data only ----

struct JPEGErr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void JPEGErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JPEGErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}
extern "C" void JPEGSilent(j_common_ptr) {}

struct JPEGState {
  jpeg_decompress_struct cinfo;
  JPEGErr err;
  bool created;
};

// Reads the markers up to the first frame header. False on an error, with
// st->err.message set.
bool JPEGOpen(JPEGState* st, const unsigned char* data, unsigned long n) {
  st->cinfo.err = jpeg_std_error(&st->err.pub);
  st->err.pub.error_exit = JPEGErrorExit;
  st->err.pub.output_message = JPEGSilent;
  st->err.message[0] = 0;
  if (setjmp(st->err.jump)) return false;
  jpeg_create_decompress(&st->cinfo);
  st->created = true;
  jpeg_mem_src(&st->cinfo, data, n);
  jpeg_read_header(&st->cinfo, TRUE);
  if (st->cinfo.jpeg_color_space == JCS_CMYK || st->cinfo.jpeg_color_space == JCS_YCCK) {
    st->cinfo.out_color_space = JCS_CMYK;
  } else {
    st->cinfo.out_color_space = JCS_EXT_RGBA;
  }
  jpeg_calc_output_dimensions(&st->cinfo);
  return true;
}

// Decodes every line into out (width*4 bytes a line).
bool JPEGRead(JPEGState* st, unsigned char* out) {
  if (setjmp(st->err.jump)) return false;
  jpeg_start_decompress(&st->cinfo);
  const size_t stride = static_cast<size_t>(st->cinfo.output_width) * 4;
  while (st->cinfo.output_scanline < st->cinfo.output_height) {
    JSAMPROW row = out + stride * st->cinfo.output_scanline;
    if (jpeg_read_scanlines(&st->cinfo, &row, 1) != 1) break;
  }
  jpeg_finish_decompress(&st->cinfo);
  return true;
}

struct JPEGCloser {
  JPEGState* st;
  ~JPEGCloser() {
    if (st->created) jpeg_destroy_decompress(&st->cinfo);
  }
};

std::string JPEGMessage(const JPEGState& st) {
  return std::string("couldn't read the JPEG: ") + (st.err.message[0] ? st.err.message : "unreadable data");
}

base::Result<Size> ProbeJPEG(std::string_view d) {
  JPEGState st{};
  JPEGCloser closer{&st};
  if (!JPEGOpen(&st, reinterpret_cast<const unsigned char*>(d.data()), d.size())) return base::Fail(JPEGMessage(st));
  return Size{static_cast<int>(st.cinfo.image_width), static_cast<int>(st.cinfo.image_height)};
}

base::Result<Image> DecodeJPEG(std::string_view d, uint64_t maxPixels) {
  JPEGState st{};
  JPEGCloser closer{&st};
  if (!JPEGOpen(&st, reinterpret_cast<const unsigned char*>(d.data()), d.size())) return base::Fail(JPEGMessage(st));
  if (auto s = CheckSize(st.cinfo.output_width, st.cinfo.output_height, maxPixels); !s) return base::Fail(s.error());
  Image out = Image::New(static_cast<int>(st.cinfo.output_width), static_cast<int>(st.cinfo.output_height));
  if (!JPEGRead(&st, out.rgba.data())) return base::Fail(JPEGMessage(st));
  if (st.cinfo.out_color_space == JCS_CMYK) {
    // Adobe's files store the inks inverted, which is what most CMYK JPEGs are.
    const bool inverted = st.cinfo.saw_Adobe_marker;
    for (size_t i = 0; i < out.rgba.size(); i += 4) {
      uint8_t* p = &out.rgba[i];
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      p[0] = static_cast<uint8_t>((c * k + 127) / 255);
      p[1] = static_cast<uint8_t>((m * k + 127) / 255);
      p[2] = static_cast<uint8_t>((y * k + 127) / 255);
      p[3] = 255;
    }
  }
  return out;
}

// ---- GIF: the first frame on the logical screen ----

struct GIFSource {
  std::string_view data;
  size_t at = 0;
};

extern "C" int GIFRead(GifFileType* gif, GifByteType* buf, int n) {
  auto* src = static_cast<GIFSource*>(gif->UserData);
  const size_t take = std::min<size_t>(static_cast<size_t>(std::max(n, 0)), src->data.size() - src->at);
  std::memcpy(buf, src->data.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

struct GIFCloser {
  GifFileType* gif;
  ~GIFCloser() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

std::string GIFMessage(int code) {
  const char* s = GifErrorString(code);
  return std::string("couldn't read the GIF: ") + (s ? s : "unreadable data");
}

base::Result<Image> DecodeGIF(std::string_view d, uint64_t maxPixels, bool probeOnly, Size* size) {
  GIFSource src{d};
  int err = 0;
  GifFileType* gif = DGifOpen(&src, GIFRead, &err);
  GIFCloser closer{gif};
  if (!gif) return base::Fail(GIFMessage(err));
  const int sw = gif->SWidth, sh = gif->SHeight;
  if (size) *size = {sw, sh};
  if (probeOnly) return Image{};
  if (auto s = CheckSize(static_cast<uint64_t>(std::max(sw, 0)), static_cast<uint64_t>(std::max(sh, 0)), maxPixels); !s)
    return base::Fail(s.error());
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return base::Fail(GIFMessage(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return base::Fail("couldn't read the GIF: it holds no picture");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return base::Fail(GIFMessage(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return base::Fail(GIFMessage(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return base::Fail(GIFMessage(gif->Error));
    const GifImageDesc& desc = gif->Image;
    if (auto s = CheckSize(static_cast<uint64_t>(std::max(desc.Width, 0)), static_cast<uint64_t>(std::max(desc.Height, 0)),
                           maxPixels);
        !s)
      return base::Fail(s.error());
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map) return base::Fail("couldn't read the GIF: it has no colour table");
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));
    Image out = Image::New(sw, sh);
    std::vector<int> rows;
    if (desc.Interlace) {
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++)
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) rows.push_back(y);
    } else {
      for (int y = 0; y < desc.Height; y++) rows.push_back(y);
    }
    for (int ry : rows) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return base::Fail(GIFMessage(gif->Error));
      const int y = desc.Top + ry;
      if (y < 0 || y >= sh) continue;
      for (int rx = 0; rx < desc.Width; rx++) {
        const int x = desc.Left + rx;
        if (x < 0 || x >= sw) continue;
        const int idx = line[static_cast<size_t>(rx)];
        if (idx == transparent || idx >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[idx];
        uint8_t* p = out.Pixel(x, y);
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = 255;
      }
    }
    return out;
  }
}

// ---- WebP ----

base::Result<Size> ProbeWebP(std::string_view d) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &f) != VP8_STATUS_OK)
    return base::Fail("couldn't read the WebP: unreadable data");
  return Size{f.width, f.height};
}

base::Result<Image> DecodeWebP(std::string_view d, uint64_t maxPixels) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &f) != VP8_STATUS_OK)
    return base::Fail("couldn't read the WebP: unreadable data");
  if (auto s = CheckSize(static_cast<uint64_t>(std::max(f.width, 0)), static_cast<uint64_t>(std::max(f.height, 0)),
                         maxPixels);
      !s)
    return base::Fail(s.error());
  if (f.has_animation) return base::Fail("couldn't read the WebP: animated pictures are not supported");
  Image out = Image::New(f.width, f.height);
  if (!WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(d.data()), d.size(), out.rgba.data(), out.rgba.size(),
                          f.width * 4))
    return base::Fail("couldn't read the WebP: unreadable data");
  Premultiply(out.rgba.data(), out.rgba.size() / 4);
  return out;
}

}  // namespace

base::Result<Size> Probe(std::string_view data) {
  switch (Sniff(data)) {
    case Kind::kPNG: {
      PNGReader r;
      return ProbePNG(r, data);
    }
    case Kind::kJPEG:
      return ProbeJPEG(data);
    case Kind::kGIF: {
      Size s;
      if (auto r = DecodeGIF(data, 0, true, &s); !r) return base::Fail(r.error());
      return s;
    }
    case Kind::kWebP:
      return ProbeWebP(data);
    case Kind::kUnknown:
      break;
  }
  return base::Fail("not a PNG, JPEG, GIF or WebP picture");
}

base::Result<Image> Decode(std::string_view data, uint64_t maxPixels) {
  switch (Sniff(data)) {
    case Kind::kPNG:
      return DecodePNG(data, maxPixels);
    case Kind::kJPEG:
      return DecodeJPEG(data, maxPixels);
    case Kind::kGIF:
      return DecodeGIF(data, maxPixels, false, nullptr);
    case Kind::kWebP:
      return DecodeWebP(data, maxPixels);
    case Kind::kUnknown:
      break;
  }
  return base::Fail("not a PNG, JPEG, GIF or WebP picture");
}

}  // namespace quenlor::picture
