// The built-in bold font. The font is parsed once per process into one
// FreeType face; each Face owns a size of its own on it. FreeType objects
// are not safe for concurrent use, so every use holds one lock.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_SIZES_H
#include FT_BITMAP_H

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "pkg/picture/picture.h"

// The bold sans-serif font, built into the program.
__asm__(".section .rodata\n"
        ".global quenlor_picture_font\n"
        ".global quenlor_picture_font_end\n"
        ".balign 16\n"
        "quenlor_picture_font:\n"
        ".incbin \"" QUENLOR_PICTURE_FONT "\"\n"
        "quenlor_picture_font_end:\n"
        ".previous\n");
extern "C" const unsigned char quenlor_picture_font[];
extern "C" const unsigned char quenlor_picture_font_end[];

namespace quenlor::picture {

namespace {

struct Font {
  std::mutex mu;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
};

// Parsed on first use, then kept for the life of the process; nullptr when
// the font can't be read.
Font* LoadFont() {
  static Font* font = [] {
    auto* f = new Font;
    if (FT_Init_FreeType(&f->lib) != 0) return static_cast<Font*>(nullptr);
    if (FT_New_Memory_Face(f->lib, quenlor_picture_font,
                           static_cast<FT_Long>(quenlor_picture_font_end - quenlor_picture_font), 0, &f->face) != 0)
      return static_cast<Font*>(nullptr);
    return f;
  }();
  return font;
}

}  // namespace

struct Face::Impl {
  Font* font = nullptr;
  FT_Size size = nullptr;
  FT_Int32 flags = 0;

  // Loads the glyph of c at this face's size; the lock must be held.
  FT_GlyphSlot Load(char32_t c) const {
    if (FT_Activate_Size(size) != 0) return nullptr;
    if (FT_Load_Char(font->face, c, flags) != 0) return nullptr;
    FT_GlyphSlot g = font->face->glyph;
    return g->format == FT_GLYPH_FORMAT_OUTLINE ? g : nullptr;
  }
};

Face::Face(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Face::~Face() {
  if (impl_ && impl_->size) {
    std::lock_guard lock(impl_->font->mu);
    FT_Done_Size(impl_->size);
  }
}

base::Result<std::unique_ptr<Face>> Face::Open(double px, bool hinting) {
  Font* f = LoadFont();
  if (!f) return base::Fail("couldn't read the built-in font");
  const long size64 = std::lround(px * 64);
  if (!(size64 > 0) || size64 > (1L << 20)) return base::Fail("the font size is out of range");
  auto impl = std::make_unique<Impl>();
  impl->font = f;
  impl->flags = FT_LOAD_NO_BITMAP | (hinting ? FT_LOAD_TARGET_NORMAL : FT_LOAD_NO_HINTING);
  std::lock_guard lock(f->mu);
  if (FT_New_Size(f->face, &impl->size) != 0) return base::Fail("couldn't size the built-in font");
  if (FT_Activate_Size(impl->size) != 0 || FT_Set_Char_Size(f->face, 0, size64, 72, 72) != 0) {
    FT_Done_Size(impl->size);
    return base::Fail("couldn't size the built-in font");
  }
  return std::unique_ptr<Face>(new Face(std::move(impl)));
}

bool Face::HasGlyph(char32_t c) const {
  std::lock_guard lock(impl_->font->mu);
  return FT_Get_Char_Index(impl_->font->face, c) != 0;
}

Ink Face::Measure(std::u32string_view text) const {
  std::lock_guard lock(impl_->font->mu);
  Ink b;
  bool any = false;
  int64_t pen = 0;
  for (char32_t c : text) {
    FT_GlyphSlot g = impl_->Load(c);
    if (!g) continue;
    FT_BBox cb;
    FT_Outline_Get_CBox(&g->outline, &cb);
    const Ink gi{pen + cb.xMin, -int64_t{cb.yMax}, pen + cb.xMax, -int64_t{cb.yMin}};
    if (!any) {
      b = gi;
      any = true;
    } else {
      b.minX = std::min(b.minX, gi.minX), b.minY = std::min(b.minY, gi.minY);
      b.maxX = std::max(b.maxX, gi.maxX), b.maxY = std::max(b.maxY, gi.maxY);
    }
    pen += g->advance.x;
  }
  return b;
}

void Face::Draw(Image& img, std::u32string_view text, int64_t x, int64_t y, Color col) const {
  if (img.Empty() || col.A == 0) return;
  std::lock_guard lock(impl_->font->mu);
  int64_t pen = x;
  std::vector<unsigned char> cov;
  for (char32_t c : text) {
    FT_GlyphSlot g = impl_->Load(c);
    if (!g) continue;
    const int64_t advance = g->advance.x;
    FT_BBox cb;
    FT_Outline_Get_CBox(&g->outline, &cb);
    // The glyph's pixels in the image (y down), cut at its edges.
    auto floor64 = [](int64_t v) { return v >= 0 ? v / 64 : -((-v + 63) / 64); };
    const int64_t c0 = std::max<int64_t>(floor64(pen + cb.xMin), 0);
    const int64_t c1 = std::min<int64_t>(floor64(pen + cb.xMax + 63), img.width);
    const int64_t r0 = std::max<int64_t>(floor64(y - cb.yMax), 0);
    const int64_t r1 = std::min<int64_t>(floor64(y - cb.yMin + 63), img.height);
    if (c0 < c1 && r0 < r1) {
      const int bw = static_cast<int>(c1 - c0), bh = static_cast<int>(r1 - r0);
      // The bitmap's bottom-left corner is the outline's origin and y grows
      // upwards in it: put the glyph there.
      FT_Outline_Translate(&g->outline, static_cast<FT_Pos>(pen - c0 * 64), static_cast<FT_Pos>(r1 * 64 - y));
      cov.assign(static_cast<size_t>(bw) * bh, 0);
      FT_Bitmap bm;
      FT_Bitmap_Init(&bm);
      bm.rows = static_cast<unsigned>(bh);
      bm.width = static_cast<unsigned>(bw);
      bm.pitch = bw;  // row 0 is the top line
      bm.buffer = cov.data();
      bm.num_grays = 256;
      bm.pixel_mode = FT_PIXEL_MODE_GRAY;
      FT_Outline_Get_Bitmap(impl_->font->lib, &g->outline, &bm);
      for (int row = 0; row < bh; row++) {
        const unsigned char* cv = &cov[static_cast<size_t>(row) * bw];
        uint8_t* p = img.Pixel(static_cast<int>(c0), static_cast<int>(r0) + row);
        for (int i = 0; i < bw; i++, p += 4) {
          const unsigned a = (cv[i] * unsigned{col.A} + 127) / 255;
          if (!a) continue;
          const unsigned keep = 255 - a;
          p[0] = static_cast<uint8_t>((col.R * a + 127) / 255 + (p[0] * keep + 127) / 255);
          p[1] = static_cast<uint8_t>((col.G * a + 127) / 255 + (p[1] * keep + 127) / 255);
          p[2] = static_cast<uint8_t>((col.B * a + 127) / 255 + (p[2] * keep + 127) / 255);
          p[3] = static_cast<uint8_t>(a + (p[3] * keep + 127) / 255);
        }
      }
    }
    pen += advance;
  }
}

}  // namespace quenlor::picture
