#include "shell/clipx/text_image.hpp"

// clang-format off
#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>
// clang-format on

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/records.hpp"

namespace pontra::clipx {
namespace cb = platform::clipboard;
namespace {

constexpr std::string_view kUnsupportedFormat = "nieobslugiwany format obrazu";

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> magic) {
  if (bytes.size() < magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin());
}

struct JpegError {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->text);
  std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// A decoder error jumps back to the setjmp: no object with a destructor is created after it (the picture is made
// before and only filled in after), and the decoder is torn down on both paths.
Result<cb::Picture> decode_jpeg(std::span<const std::uint8_t> bytes) {
  jpeg_decompress_struct info{};
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  auto picture = std::make_unique<cb::Picture>();
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return fail(std::string(err.text));
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > cb::kPngMaxSide ||
      info.image_height > cb::kPngMaxSide || std::uint64_t{info.image_width} * info.image_height > cb::kPngMaxPixels) {
    jpeg_destroy_decompress(&info);
    return fail("obraz za duzy");
  }
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  picture->width = info.output_width;
  picture->height = info.output_height;
  picture->rgba.resize(std::size_t{info.output_width} * info.output_height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW line = picture->rgba.data() + std::size_t{info.output_scanline} * info.output_width * 4;
    jpeg_read_scanlines(&info, &line, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return std::move(*picture);
}

}  // namespace

void clipboard_owner_keep(std::shared_ptr<cb::Service> service) {
  // What this process put on the clipboard is served only while its service lives: the service made for one
  // write is kept until the next write makes another. Never destroyed, so no exit-time teardown races its thread.
  static std::mutex mu;
  static auto* held = new std::shared_ptr<cb::Service>();
  std::lock_guard lock(mu);
  *held = std::move(service);
}

std::optional<std::string> clip_read() {
  auto service = cb::shared_service();
  if (!service) return std::nullopt;
  auto text = (*service)->text();
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string clip_write_failure_text(const cb::Failure& failure) {
  switch (failure.kind) {
    case cb::FailKind::unavailable:
      return "The clipboard contents were not available in the requested format or the clipboard is empty.";
    case cb::FailKind::no_display:
      return "The selected clipboard is not supported with the current system configuration.";
    case cb::FailKind::no_answer:
      return "The native clipboard is not accessible due to being held by another party.";
    case cb::FailKind::conversion:
      return "The image or the text that was about the be transferred to/from the clipboard could not be converted "
             "to the appropriate format.";
    case cb::FailKind::other:
      break;
  }
  return "Unknown error while interacting with the clipboard: " + failure.text;
}

Result<void> clip_write(std::string text) {
  auto service = cb::shared_service();
  if (!service) return fail(clip_write_failure_text(service.error()));
  auto set = (*service)->set_text(std::move(text));
  if (!set) return fail(clip_write_failure_text(set.error()));
  clipboard_owner_keep(std::move(*service));
  return {};
}

Result<cb::Picture> decode_picture(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) {
    auto picture = cb::decode_png(bytes);
    if (!picture) return fail("nieprawidlowy obraz PNG");
    return std::move(*picture);
  }
  if (starts_with(bytes, {0xff, 0xd8, 0xff})) return decode_jpeg(bytes);
  return fail(std::string(kUnsupportedFormat));
}

std::string clipx_image_get() {
  auto service = cb::shared_service();
  if (!service) return {};
  auto picture = (*service)->picture();
  if (!picture) return {};
  auto png = cb::encode_png(*picture);
  if (!png || png->size() > kPictureMaxBytes) return {};
  return std::string(png->begin(), png->end());
}

Result<void> clipx_image_set(std::span<const std::uint8_t> bytes) {
  auto picture = decode_picture(bytes);
  if (!picture) return fail(picture.error());
  auto service = cb::shared_service();
  if (!service) return fail(service.error().text);
  auto set = (*service)->set_picture(*picture);
  if (!set) return fail(set.error().text);
  clipboard_owner_keep(std::move(*service));
  return {};
}

}  // namespace pontra::clipx

namespace pontra::clipx {
namespace {

using commands::Answer;
using commands::Call;
using commands::key;

}  // namespace

void register_clipx_text_image_commands(commands::Registry& reg) {
  reg.sync("clip_read", [](Call&) -> Answer {
    auto text = clip_read();
    return text ? Answer::value(json::Value(std::move(*text))) : Answer::null();
  });
  reg.sync("clip_write", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::string>("text"));
    if (!p) return p.error();
    return commands::null_or_error(clip_write(std::move(std::get<0>(*p))));
  });
  reg.sync("clipx_stamp", [](Call&) -> Answer { return Answer::null(); });
  reg.sync("clipx_demo",
           [](Call&) -> Answer { return Answer::json_text(commands::clipx_settings_json(commands::ClipxSettings{})); });
  reg.async_task("clipx_image_get", [](Call c) -> rt::Awaitable<Answer> {
    Result<std::string> png = fail("err.unknown");
    try {
      auto work = c.app().runtime()->spawn_blocking([]() -> Result<std::string> { return clipx_image_get(); });
      png = co_await std::move(work);
    } catch (const std::exception& e) {
      png = fail(e.what());
    }
    if (!png) co_return Answer(std::move(png).error());
    co_return Answer::bytes(std::move(*png));
  });
  reg.async_task("clipx_image_set", [](Call c) -> rt::Awaitable<Answer> {
    auto raw = c.raw_request();
    if (!raw) co_return raw.error();
    auto body = std::make_shared<std::string>((*raw)->body);
    if (body->size() > kPictureMaxBytes) co_return Answer::error("too_large");
    Result<void> done = fail("err.unknown");
    try {
      auto work = c.app().runtime()->spawn_blocking([body]() -> Result<void> {
        return clipx_image_set(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
      });
      done = co_await std::move(work);
    } catch (const std::exception& e) {
      done = fail(e.what());
    }
    co_return commands::null_or_error(done);
  });
}

}  // namespace pontra::clipx
