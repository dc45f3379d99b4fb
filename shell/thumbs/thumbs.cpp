#include "shell/thumbs/thumbs.hpp"

#include <system_error>
#include <utility>
#include <vector>

#include "crypto/encoding.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/utf8.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"

namespace pontra::thumbs {
namespace fs = std::filesystem;
namespace {

fs::path thumbs_dir(const fs::path& data_dir) { return data_dir / "thumbs"; }

bool kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '@' || c == '_';
}

std::string data_url(std::string_view bytes) {
  return "data:image/jpeg;base64," +
         crypto::base64_padded_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

std::optional<std::string> thumb_name(std::string_view target) {
  std::string name;
  for (char c : target) {
    if (kept(c)) name.push_back(c);
  }
  if (name.empty() || name.size() > kThumbNameMaxChars || name.front() == '.') return std::nullopt;
  return name + ".jpg";
}

Result<void> thumb_save(const fs::path& data_dir, std::string_view target, std::span<const std::uint8_t> jpeg) {
  if (jpeg.size() < 2 || jpeg.size() > kThumbMaxBytes || jpeg[0] != 0xFF || jpeg[1] != 0xD8) {
    return fail("bad thumbnail");
  }
  const auto name = thumb_name(target);
  if (!name) return fail("bad target");
  const fs::path dir = thumbs_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message(), ec.value());
  return util::write_file_atomic(dir / *name, jpeg);
}

std::string thumbs_all(const fs::path& data_dir) {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(thumbs_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().native();
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string stem = file.substr(0, dot);
    if (file.substr(dot + 1) != "jpg" || !util::is_valid_utf8(stem)) continue;
    auto bytes = util::read_file_bounded(it->path(), kThumbMaxBytes);
    if (!bytes) continue;
    found.emplace_back(stem, data_url(*bytes));
  }
  json::Writer w;
  w.begin_object();
  for (const auto& [stem, url] : found) w.member(stem, url);
  w.end_object();
  return std::move(w).take();
}

void thumb_del(const fs::path& data_dir, std::string_view target) {
  const auto name = thumb_name(target);
  if (!name) return;
  std::error_code ec;
  fs::remove(thumbs_dir(data_dir) / *name, ec);
}

void thumbs_clear(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove_all(thumbs_dir(data_dir), ec);
}

void register_thumb_commands(commands::Registry& reg) {
  using commands::Answer;
  using commands::Call;
  using commands::key;
  using commands::st;
  reg.sync("thumb_save", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("target"), key<std::vector<std::uint8_t>>("jpeg"));
    if (!p) return p.error();
    auto& [state, target, jpeg] = *p;
    return commands::null_or_error(thumb_save(state->data_dir, target, jpeg));
  });
  reg.sync("thumbs_all", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    return Answer::json_text(thumbs_all(std::get<0>(*p)->data_dir));
  });
  reg.sync("thumb_del", [](Call& c) -> Answer {
    auto p = c.obtain(st, key<std::string>("target"));
    if (!p) return p.error();
    auto& [state, target] = *p;
    thumb_del(state->data_dir, target);
    return Answer::null();
  });
  reg.sync("thumbs_clear", [](Call& c) -> Answer {
    auto p = c.obtain(st);
    if (!p) return p.error();
    thumbs_clear(std::get<0>(*p)->data_dir);
    return Answer::null();
  });
}

}  // namespace pontra::thumbs
