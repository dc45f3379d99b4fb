// The PDF writer on cairo's PDF surface: fonts through FreeType, text shaped by HarfBuzz and drawn with its clusters
// (so the text extracts as written), PNG through cairo's reader, JPEG through libjpeg with the file attached
// unchanged. cairo sets no document language, so a small incremental update adds /Lang to the catalog.

#include "engine/report/pdf_writer.hpp"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fmt/format.h>
#include <hb.h>
#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/util/utf8.hpp"

namespace pontra::report {
namespace {

// ---- fonts ----

struct FtLibrary {
  FT_Library lib = nullptr;
  FtLibrary() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~FtLibrary() {
    if (lib) FT_Done_FreeType(lib);
  }
  FtLibrary(const FtLibrary&) = delete;
  FtLibrary& operator=(const FtLibrary&) = delete;
};

// Keeps a FreeType face, its library and its bytes until cairo lets go of the font face built on it.
struct FaceOwner {
  std::shared_ptr<FtLibrary> library;
  std::shared_ptr<const std::string> bytes;
  FT_Face face = nullptr;
  ~FaceOwner() {
    if (face) FT_Done_Face(face);
  }
};

const cairo_user_data_key_t kFaceOwnerKey{};

struct Font {
  cairo_font_face_t* cairo = nullptr;
  hb_font_t* hb = nullptr;
  unsigned upem = 1000;
  ~Font() {
    if (cairo) cairo_font_face_destroy(cairo);
    if (hb) hb_font_destroy(hb);
  }
};

Result<void> open_font(Font& font, const std::shared_ptr<FtLibrary>& library,
                       const std::shared_ptr<const std::string>& bytes) {
  if (!bytes) return fail("font missing");
  auto owner = std::make_unique<FaceOwner>();
  owner->library = library;
  owner->bytes = bytes;
  if (FT_New_Memory_Face(library->lib, reinterpret_cast<const FT_Byte*>(bytes->data()),
                         static_cast<FT_Long>(bytes->size()), 0, &owner->face) != 0) {
    return fail("font not readable");
  }
  font.cairo = cairo_ft_font_face_create_for_ft_face(owner->face, 0);
  if (cairo_font_face_set_user_data(font.cairo, &kFaceOwnerKey, owner.get(),
                                    [](void* p) { delete static_cast<FaceOwner*>(p); }) != CAIRO_STATUS_SUCCESS) {
    return fail("font face");
  }
  owner.release();
  hb_blob_t* blob =
      hb_blob_create(bytes->data(), static_cast<unsigned>(bytes->size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  font.upem = std::max(1u, hb_face_get_upem(face));
  font.hb = hb_font_create(face);
  hb_face_destroy(face);
  hb_font_set_scale(font.hb, static_cast<int>(font.upem), static_cast<int>(font.upem));
  return {};
}

// ---- images ----

std::shared_ptr<void> surface_handle(cairo_surface_t* s) {
  return std::shared_ptr<void>(s, [](void* p) { cairo_surface_destroy(static_cast<cairo_surface_t*>(p)); });
}

Result<void> check_size(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return fail("empty picture");
  if (w > kMaxImageSide || h > kMaxImageSide || w * h > kMaxImagePixels) {
    return fail(fmt::format("picture too large: {} x {}", w, h));
  }
  return {};
}

struct PngSource {
  std::span<const std::uint8_t> data;
  std::size_t offset = 0;
};

cairo_status_t png_read(void* closure, unsigned char* out, unsigned int length) {
  auto* src = static_cast<PngSource*>(closure);
  if (src->data.size() - src->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, src->data.data() + src->offset, length);
  src->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}

struct JpegError {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  err->mgr.format_message(info, err->message);
  std::longjmp(err->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// ---- drawing ----

void set_grey(cairo_t* cr, std::uint8_t grey) {
  const double g = grey / 255.0;
  cairo_set_source_rgba(cr, g, g, g, 1);
}

void draw_text(cairo_t* cr, const Font& font, const TextOp& op) {
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf8(buf, op.text.data(), static_cast<int>(op.text.size()), 0, static_cast<int>(op.text.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_shape(font.hb, buf, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
  const bool backward = HB_DIRECTION_IS_BACKWARD(hb_buffer_get_direction(buf));
  const double scale = op.size / font.upem;
  std::vector<cairo_glyph_t> glyphs(count);
  double pen = 0;
  for (unsigned i = 0; i < count; ++i) {
    glyphs[i].index = info[i].codepoint;
    glyphs[i].x = op.x + (pen + pos[i].x_offset) * scale;
    glyphs[i].y = op.y - pos[i].y_offset * scale;
    pen += pos[i].x_advance;
  }
  // One cluster per run of glyphs with the same cluster value; its bytes reach to the next larger value.
  std::vector<cairo_text_cluster_t> clusters;
  for (unsigned i = 0; i < count;) {
    unsigned j = i;
    while (j < count && info[j].cluster == info[i].cluster) ++j;
    std::size_t end = op.text.size();
    for (unsigned k = 0; k < count; ++k) {
      if (info[k].cluster > info[i].cluster) end = std::min<std::size_t>(end, info[k].cluster);
    }
    clusters.push_back({static_cast<int>(end - info[i].cluster), static_cast<int>(j - i)});
    i = j;
  }
  cairo_set_font_face(cr, font.cairo);
  cairo_set_font_size(cr, op.size);
  set_grey(cr, op.grey);
  cairo_show_text_glyphs(cr, op.text.data(), static_cast<int>(op.text.size()), glyphs.data(),
                         static_cast<int>(glyphs.size()), clusters.data(), static_cast<int>(clusters.size()),
                         backward ? CAIRO_TEXT_CLUSTER_FLAG_BACKWARD : cairo_text_cluster_flags_t{});
  hb_buffer_destroy(buf);
}

void stroke_settings(cairo_t* cr, std::uint8_t grey, double width) {
  set_grey(cr, grey);
  cairo_set_line_width(cr, width);
  cairo_set_miter_limit(cr, 10);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
}

void draw_shape(cairo_t* cr, const ShapeOp& op) {
  if (op.height != 0) {
    if (!std::isfinite(op.width) || !std::isfinite(op.height) || op.width < 0 || op.height < 0) return;
    cairo_rectangle(cr, op.x, op.y, op.width, op.height);
  } else {
    cairo_move_to(cr, op.x, op.y);
    cairo_line_to(cr, op.x + op.width, op.y);
  }
  if (op.fill) {
    set_grey(cr, op.fill_grey);
    cairo_fill_preserve(cr);
  }
  if (op.stroke) {
    stroke_settings(cr, op.stroke_grey, op.stroke_width);
    if (op.dashed) {
      const double dash[] = {op.dash_on, op.dash_off};
      cairo_set_dash(cr, dash, 2, 0);
    }
    cairo_stroke_preserve(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  cairo_new_path(cr);
}

void draw_tick(cairo_t* cr, const TickOp& op) {
  cairo_move_to(cr, op.x, op.y + 0.55 * op.size);
  cairo_line_to(cr, op.x + 0.38 * op.size, op.y + 0.9 * op.size);
  cairo_line_to(cr, op.x + op.size, op.y + 0.1 * op.size);
  stroke_settings(cr, op.grey, 1.3);
  cairo_stroke(cr);
}

void draw_image(cairo_t* cr, const std::vector<ReportImage>& images, const ImageOp& op) {
  if (op.image >= images.size() || !std::isfinite(op.width) || !std::isfinite(op.height) || op.width <= 0 ||
      op.height <= 0) {
    return;
  }
  const ReportImage& image = images[op.image];
  cairo_save(cr);
  cairo_translate(cr, op.x, op.y);
  cairo_scale(cr, op.width / image.width, op.height / image.height);
  cairo_set_source_surface(cr, static_cast<cairo_surface_t*>(image.handle.get()), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

cairo_status_t append_output(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// ---- the language entry ----

// A PDF text string: hexadecimal bytes, as UTF-16BE with its mark when the text is not plain ASCII.
std::string pdf_text_string(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out = "<";
  if (ascii) {
    for (char c : text) out += fmt::format("{:02X}", static_cast<unsigned char>(c));
  } else {
    out += "FEFF";
    for (std::size_t i = 0; i < text.size();) {
      char32_t c = util::utf8_next(text, i);
      if (c >= 0x10000) {
        c -= 0x10000;
        out += fmt::format("{:04X}{:04X}", 0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF));
      } else {
        out += fmt::format("{:04X}", static_cast<unsigned>(c));
      }
    }
  }
  return out + ">";
}

// Appends an update whose catalog is the old one with /Lang, with its cross-reference section and trailer.
Result<void> add_language(std::string& pdf, std::string_view lang) {
  const std::size_t sx = pdf.rfind("startxref");
  const std::size_t tr = pdf.rfind("trailer");
  if (sx == std::string::npos || tr == std::string::npos || tr > sx) return fail("no trailer");
  const std::string_view trailer = std::string_view(pdf).substr(tr, sx - tr);
  const long prev = std::strtol(pdf.c_str() + sx + 9, nullptr, 10);
  unsigned root = 0, size = 0, info = 0;
  auto number_after = [&](std::string_view key, unsigned& out) {
    const std::size_t k = trailer.find(key);
    if (k == std::string_view::npos) return false;
    out = static_cast<unsigned>(std::strtoul(std::string(trailer.substr(k + key.size(), 24)).c_str(), nullptr, 10));
    return true;
  };
  if (!number_after("/Root", root) || !number_after("/Size", size)) return fail("no catalog");
  const bool has_info = number_after("/Info", info);
  const std::string head = fmt::format("\n{} 0 obj", root);
  std::size_t obj = pdf.find(head);
  if (obj == std::string::npos) return fail("catalog not found");
  obj += 1;
  const std::size_t end = pdf.find("endobj", obj);
  if (end == std::string::npos) return fail("catalog not closed");
  const std::size_t close = pdf.rfind(">>", end);
  const std::size_t open = pdf.find("<<", obj);
  if (close == std::string::npos || open == std::string::npos || close < open) return fail("catalog not a dictionary");
  const std::string dict = pdf.substr(open, close - open);
  if (pdf.back() != '\n') pdf += '\n';
  const std::size_t offset = pdf.size();
  pdf += fmt::format("{} 0 obj\n{}   /Lang {}\n>>\nendobj\n", root, dict, pdf_text_string(lang));
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n{} 1\n{:010} 00000 n \n", root, offset);
  pdf += fmt::format("trailer\n<< /Size {}\n   /Root {} 0 R\n", size, root);
  if (has_info) pdf += fmt::format("   /Info {} 0 R\n", info);
  pdf += fmt::format("   /Prev {}\n>>\nstartxref\n{}\n%%EOF\n", prev, xref);
  return {};
}

}  // namespace

bool pdf_font_usable(std::string_view bytes) {
  FtLibrary library;
  if (!library.lib) return false;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library.lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
    return false;
  }
  const bool scalable = FT_IS_SCALABLE(face);
  FT_Done_Face(face);
  return scalable;
}

Result<ReportImage> pdf_decode_png(std::span<const std::uint8_t> bytes) {
  // The header's size is checked before cairo allocates the pixels.
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSignature, 8) != 0 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return fail("png: no header");
  }
  if (auto ok = check_size(be32(bytes, 16), be32(bytes, 20)); !ok) return fail(std::move(ok).error());
  PngSource source{bytes};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(png_read, &source);
  if (const cairo_status_t st = cairo_surface_status(s); st != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return fail(fmt::format("png: {}", cairo_status_to_string(st)));
  }
  return ReportImage{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s), surface_handle(s)};
}

Result<ReportImage> pdf_decode_jpeg(std::span<const std::uint8_t> bytes) {
  jpeg_decompress_struct info{};
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  cairo_surface_t* volatile surface = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    if (surface) cairo_surface_destroy(surface);
    return fail(fmt::format("jpeg: {}", err.message));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (auto ok = check_size(info.image_width, info.image_height); !ok) {
    jpeg_destroy_decompress(&info);
    return fail(std::move(ok).error());
  }
  info.out_color_space = JCS_EXT_BGRX;  // cairo's RGB24 on a little-endian machine
  jpeg_start_decompress(&info);
  surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(info.output_width),
                                       static_cast<int>(info.output_height));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    jpeg_destroy_decompress(&info);
    cairo_surface_destroy(surface);
    return fail("jpeg: no memory for the picture");
  }
  unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(stride);
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  cairo_surface_mark_dirty(surface);
  // The file itself goes into the PDF, not the decoded pixels.
  auto* copy = static_cast<unsigned char*>(std::malloc(bytes.size()));
  if (copy == nullptr) {
    cairo_surface_destroy(surface);
    return fail("jpeg: no memory for the file");
  }
  std::memcpy(copy, bytes.data(), bytes.size());
  cairo_surface_set_mime_data(surface, CAIRO_MIME_TYPE_JPEG, copy, bytes.size(), std::free, copy);
  cairo_surface_t* done = surface;
  return ReportImage{cairo_image_surface_get_width(done), cairo_image_surface_get_height(done), surface_handle(done)};
}

Result<std::string> pdf_write(const PdfInfo& info, const ReportFonts& fonts, const std::vector<Page>& pages,
                              const std::vector<ReportImage>& images) {
  auto library = std::make_shared<FtLibrary>();
  if (!library->lib) return fail("freetype unavailable");
  Font regular, bold;
  if (auto ok = open_font(regular, library, fonts.regular); !ok) return fail(std::move(ok).error());
  if (auto ok = open_font(bold, library, fonts.bold); !ok) return fail(std::move(ok).error());

  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_output, &out, kPageWidth, kPageHeight);
  if (!info.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, info.title.c_str());
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, info.creator.c_str());
  cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, "");
  cairo_t* cr = cairo_create(surface);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  for (const Page& page : pages) {
    for (const PageOp& op : page) {
      if (const auto* t = std::get_if<TextOp>(&op)) {
        draw_text(cr, t->bold ? bold : regular, *t);
      } else if (const auto* s = std::get_if<ShapeOp>(&op)) {
        draw_shape(cr, *s);
      } else if (const auto* k = std::get_if<TickOp>(&op)) {
        draw_tick(cr, *k);
      } else {
        draw_image(cr, images, std::get<ImageOp>(op));
      }
    }
    cairo_show_page(cr);
  }
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return fail(cairo_status_to_string(status));
  // An empty language is written too: it is how a PDF says the language is unknown.
  if (auto ok = add_language(out, info.lang); !ok) return fail(std::move(ok).error());
  return out;
}

}  // namespace pontra::report
