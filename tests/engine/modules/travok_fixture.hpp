#pragma once

// Files for the file-check tests: byte builders for hand-made fixtures, and a runner that writes a file into a
// fresh folder and judges it by the name's kind.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/modules/travok/travok.hpp"
#include "module_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

namespace tv = modules::travok;

// Little builders: `le32(n)` and friends give the bytes of a number.
inline std::string le16(std::uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
inline std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
inline std::string le64(std::uint64_t v) { return le32(std::uint32_t(v)) + le32(std::uint32_t(v >> 32)); }
inline std::string be16(std::uint32_t v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
inline std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
inline std::string be64(std::uint64_t v) { return be32(std::uint32_t(v >> 32)) + be32(std::uint32_t(v)); }
inline std::string fill(std::size_t n, char c = 0) { return std::string(n, c); }
// `s` padded with `c` (or cut) to `n` bytes.
inline std::string sized(std::string s, std::size_t n, char c = 0) {
  s.resize(n, c);
  return s;
}

class TravokFiles {
 public:
  // Writes `bytes` as `name` and runs the whole check of the name's kind; "clean", the code, or "errno N".
  std::string judge(std::string_view name, std::string_view bytes, bool deep = false) {
    const auto path = dir_ / std::string(name);
    put(path, bytes);
    return judge_path(path, deep);
  }
  std::string judge_path(const std::filesystem::path& path, bool deep = false) {
    const auto kind = tv::file_kind_for_ext(path.string());
    if (!kind) return "no kind";
    return tv::travok_check_file(path.string(), *kind, deep, run.ctx).describe();
  }
  // Only the deep check of the kind.
  std::string deep_only(std::string_view name, std::string_view bytes) {
    const auto path = dir_ / std::string(name);
    put(path, bytes);
    return tv::deep_check_file(path.string(), *tv::file_kind_for_ext(path.string()), run.ctx).describe();
  }
  std::filesystem::path path(std::string_view name) const { return dir_ / std::string(name); }

  ModuleRun run;

 private:
  TempDir dir_;
};

// The crc32 of ISO 3309, bit by bit (the tests' own, independent of zlib).
inline std::uint32_t test_crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG chunk with its length and CRC.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(std::uint32_t(data.size())) + body + be32(test_crc32(body));
}

}  // namespace pontra::test
