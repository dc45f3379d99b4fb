#include "appconfig/page_table.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include "appconfig/page_hash.hpp"

namespace pontra::appconfig {

const PageEntry* PageTable::find(std::string_view path) const noexcept {
  if (entries.empty() || displacements.empty()) return nullptr;
  const PathHash h = path_hash(path, key);
  const Displacement& d = displacements[h.g % displacements.size()];
  const PageEntry& e = entries[displaced_index(h, d.d1, d.d2, static_cast<std::uint32_t>(entries.size()))];
  return e.path == path ? &e : nullptr;
}

Result<std::string> PageTable::get(std::string_view path) const {
  const PageEntry* e = find(path);
  if (!e) return fail(fmt::format("asset not found: {}", path));
  return decompress(*e);
}

std::span<const std::string_view> PageTable::hashes(std::string_view) const noexcept { return script_hashes; }

Result<std::string> decompress(const PageEntry& entry) {
  std::string out(entry.plain_size, '\0');
  std::size_t out_size = out.size();
  // One extra byte of room shows a stream that decodes to more than the stored length.
  out.push_back('\0');
  ++out_size;
  const BrotliDecoderResult r =
      BrotliDecoderDecompress(entry.data.size(), reinterpret_cast<const std::uint8_t*>(entry.data.data()), &out_size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != entry.plain_size) {
    return fail(fmt::format("asset {} does not decompress", entry.path));
  }
  out.resize(out_size);
  return out;
}

}  // namespace pontra::appconfig
