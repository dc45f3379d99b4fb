// Build step: turns the page directory into the program's page table. Every file becomes one Brotli stream
// (window of 22 bits), the paths get a perfect hash (hash and displace over SipHash-1-3), and every script file's
// SHA-256 becomes a hash source of the pages' content security policy. Optionally one 32 x 32 PNG of the
// directory is also written out as straight RGBA for the windows' default icon.
//
//   page_embedder --dir <pages> [--dir <more pages>...] --out <file.cpp> --namespace <ns> --function <name>
//                 [--icon </path/in/dir.png> --icon-function <name>]
// Several directories lay their files into one table; a path that two of them hold is an error.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "appconfig/page_hash.hpp"

namespace fs = std::filesystem;
using pontra::appconfig::displaced_index;
using pontra::appconfig::path_hash;
using pontra::appconfig::PathHash;

namespace {

struct File {
  std::string path;  // "/assets/x.js"
  std::string plain;
  std::string packed;
};

struct Layout {
  std::uint64_t key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slot_of;  // file index -> entry index
};

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = std::move(s).str();
  return true;
}

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool is_script(const std::string& path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

// Hash and displace: the largest buckets pick their pair first; a key that leaves a bucket without a free pair
// is replaced by the next one. The search is deterministic, so the same pages give the same table.
std::optional<Layout> lay_out(const std::vector<File>& files) {
  const auto n = static_cast<std::uint32_t>(files.size());
  if (n == 0) return Layout{};
  const std::uint32_t buckets = std::max<std::uint32_t>(1, (n + 4) / 5);
  for (std::uint64_t key = 1; key < 10000; ++key) {
    std::vector<PathHash> hashes;
    for (const File& f : files) hashes.push_back(path_hash(f.path, key));
    std::vector<std::vector<std::size_t>> bucket(buckets);
    for (std::size_t i = 0; i < hashes.size(); ++i) bucket[hashes[i].g % buckets].push_back(i);
    std::vector<std::uint32_t> order(buckets);
    for (std::uint32_t i = 0; i < buckets; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return bucket[a].size() > bucket[b].size(); });

    Layout layout;
    layout.key = key;
    layout.displacements.assign(buckets, {0, 0});
    layout.slot_of.assign(n, 0);
    std::vector<bool> taken(n, false);
    bool ok = true;
    for (std::uint32_t b : order) {
      if (bucket[b].empty()) continue;
      bool placed = false;
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          std::vector<std::uint32_t> slots;
          bool fits = true;
          for (std::size_t i : bucket[b]) {
            std::uint32_t s = displaced_index(hashes[i], d1, d2, n);
            if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
              fits = false;
              break;
            }
            slots.push_back(s);
          }
          if (!fits) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) {
            taken[slots[k]] = true;
            layout.slot_of[bucket[b][k]] = slots[k];
          }
          layout.displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return layout;
  }
  return std::nullopt;
}

// Bytes as C++ string literal chunks; escaped bytes always take three octal digits so a following digit cannot
// join the escape.
void write_literal(std::ostream& out, const std::string& bytes) {
  out << "\n    \"";
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 96) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++col;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << "\"";
}

std::optional<std::string> png_rgba(const std::string& png, unsigned want) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  if (image.width != want || image.height != want) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return rgba;
}

bool add_directory(const fs::path& dir, std::vector<File>& files) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    File f;
    f.path = "/" + fs::relative(it->path(), dir).generic_string();
    if (!read_file(it->path(), f.plain)) {
      std::cerr << "page_embedder: cannot read " << it->path() << "\n";
      return false;
    }
    f.packed = brotli(f.plain);
    if (f.packed.empty()) {
      std::cerr << "page_embedder: cannot compress " << f.path << "\n";
      return false;
    }
    files.push_back(std::move(f));
  }
  if (ec) {
    std::cerr << "page_embedder: cannot list " << dir << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

int usage() {
  std::cerr << "usage: page_embedder --dir D --out F --namespace NS --function NAME"
               " [--icon /PATH.png --icon-function NAME]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::vector<fs::path> dirs;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--dir") {
      dirs.emplace_back(argv[i + 1]);
    } else {
      opt[argv[i]] = argv[i + 1];
    }
  }
  if (argc % 2 == 0 || dirs.empty() || !opt.count("--out") || !opt.count("--namespace") || !opt.count("--function") ||
      opt.count("--icon") != opt.count("--icon-function")) {
    return usage();
  }

  std::vector<File> files;
  for (const fs::path& dir : dirs) {
    if (!add_directory(dir, files)) return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].path == files[i - 1].path) {
      std::cerr << "page_embedder: two page directories hold " << files[i].path << "\n";
      return 1;
    }
  }

  auto layout = lay_out(files);
  if (!layout) {
    std::cerr << "page_embedder: no perfect hash found\n";
    return 1;
  }

  std::vector<std::string> hashes;
  for (const File& f : files) {
    if (is_script(f.path)) hashes.push_back(script_hash(f.plain));
  }
  std::sort(hashes.begin(), hashes.end());

  std::optional<std::string> icon;
  if (opt.count("--icon")) {
    auto it = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.path == opt["--icon"]; });
    if (it != files.end()) icon = png_rgba(it->plain, 32);
    if (!icon) {
      std::cerr << "page_embedder: " << opt["--icon"] << " is not a 32 x 32 PNG of the page directory\n";
      return 1;
    }
  }

  std::ostringstream out;
  out << "// Written by tools/page_embedder from the page directory; do not edit.\n"
         "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
         "#include \"appconfig/page_table.hpp\"\n\n"
      << "namespace " << opt["--namespace"] << " {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "constexpr char kData" << i << "[] =";
    write_literal(out, files[i].packed);
    out << ";\n";
  }
  std::vector<std::size_t> at_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) at_slot[layout->slot_of[i]] = i;
  out << "\nconstexpr pontra::appconfig::PageEntry kEntries[] = {\n";
  for (std::size_t slot = 0; slot < files.size(); ++slot) {
    const std::size_t i = at_slot[slot];
    out << "    {";
    write_literal(out, files[i].path);
    out << ", std::string_view(kData" << i << ", sizeof kData" << i << " - 1), " << files[i].plain.size() << "u},\n";
  }
  if (files.empty()) out << "    {},\n";
  out << "};\n\nconstexpr pontra::appconfig::Displacement kDisplacements[] = {\n";
  for (auto [d1, d2] : layout->displacements) out << "    {" << d1 << "u, " << d2 << "u},\n";
  if (layout->displacements.empty()) out << "    {},\n";
  out << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const std::string& h : hashes) out << "    \"" << h << "\",\n";
  if (hashes.empty()) out << "    \"\",\n";
  out << "};\n\n";
  if (icon) {
    out << "constexpr char kIcon[] =";
    write_literal(out, *icon);
    out << ";\n\n";
  }
  out << "}  // namespace\n\n"
      << "const pontra::appconfig::PageTable& " << opt["--function"] << "() {\n"
      << "  static const pontra::appconfig::PageTable table{\n"
      << "      std::span(kEntries, " << files.size() << "), " << layout->key << "ull, std::span(kDisplacements, "
      << layout->displacements.size() << "), std::span(kScriptHashes, " << hashes.size() << ")};\n"
      << "  return table;\n}\n";
  if (icon) {
    out << "\nstd::span<const std::uint8_t> " << opt["--icon-function"] << "() {\n"
        << "  return {reinterpret_cast<const std::uint8_t*>(kIcon), sizeof kIcon - 1};\n}\n";
  }
  out << "\n}  // namespace " << opt["--namespace"] << "\n";

  // Written only when changed, so an unchanged page directory does not recompile the table.
  std::string old;
  const std::string text = std::move(out).str();
  if (read_file(opt["--out"], old) && old == text) return 0;
  std::ofstream f(opt["--out"], std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) {
    std::cerr << "page_embedder: cannot write " << opt["--out"] << "\n";
    return 1;
  }
  return 0;
}
