#pragma once

// The compiled-in table of the pages: every file of the page build as one Brotli stream, found through a static
// perfect hash, with the hashes of every script file for the pages' content security policy. The build tool
// tools/page_embedder.cpp writes the table as constant data; nothing of it is copied or decompressed before a
// request asks for one file.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::appconfig {

struct PageEntry {
  std::string_view path;         // "/index.html", "/assets/bridge.js"
  std::string_view data;         // one complete Brotli stream of the file
  std::uint32_t plain_size = 0;  // the file's own length, which decompression must give exactly
};

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct PageTable {
  std::span<const PageEntry> entries;
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;
  // "'sha256-<base64>'" for every script file, in ascending byte order.
  std::span<const std::string_view> script_hashes;

  // The entry stored under exactly `path`, or nullptr.
  const PageEntry* find(std::string_view path) const noexcept;
  // The file's bytes; an error when the path is absent or its stream does not decode to the stored length.
  Result<std::string> get(std::string_view path) const;
  // The hashes a page's policy lists: those of every script file. No page carries an inline script, so no page
  // adds hashes of its own.
  std::span<const std::string_view> hashes(std::string_view page_path) const noexcept;
};

// Decodes one entry into a new buffer.
Result<std::string> decompress(const PageEntry& entry);

// The pages of web/, as the build embedded them.
const PageTable& embedded_pages();

// The default icon of the program's windows: 32 by 32 pixels of straight RGBA, rows top to bottom, taken from the
// page image "/favicon-32.png" when the program was built.
std::span<const std::uint8_t> default_window_icon_rgba();
inline constexpr int kDefaultIconSize = 32;

}  // namespace pontra::appconfig
