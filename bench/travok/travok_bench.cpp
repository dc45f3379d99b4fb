// Two figures of the file check, each beside its limit in the same run:
// - BM_DeepZip: the deep check of a ZIP archive of 200 MiB of deflated entries (written by libarchive), beside
//   BM_DeepZipZlibDirect, zlib's inflate and crc32 driven directly on the same entries with the same 256 KiB
//   blocks (the limit: the check should reach at least 0.9 of its throughput);
// - BM_QuickSmallFiles: quick checks of 10,000 small files of every common kind, beside BM_QuickOpenPread, a plain
//   open/pread(512)/close loop over the same files (the limit: within 1.5 times its time);
// - BM_ScanTree: the whole quick scan of a 20,000-file tree (walk, checks and report of the module run), beside
//   BM_ScanTreePlain, an opendir/readdir/lstat walk with open/pread(512)/close of every file (the limit: within
//   2 times its time);
// - BM_DuplicateHashing: the duplicate search over 1 GiB of files that all share their size with another, beside
//   BM_DuplicateHashingDirect, OpenSSL's SHA-256 over the same files in 1 MiB reads (the limit: at least 0.9 of its
//   throughput).
// The files live in a folder under the working directory (run it from the build folder), removed at the end.

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/modules/travok/duplicates.hpp"
#include "engine/modules/travok/run.hpp"
#include "engine/modules/travok/travok.hpp"
#include "engine/modules/travok/walk.hpp"

namespace pontra::modules::travok {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kZipContent = 200u << 20;
constexpr std::size_t kEntry = 4u << 20;
constexpr std::size_t kBlockBytes = 256 * 1024;

fs::path bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::current_path() / "travok-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Text-like content: words from a small vocabulary, so deflate works as on documents.
std::string content(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"file ", "check ", "entry ", "block ", "data ", "archive ", "report ", "the ",
                                "of ",   "and ",   "42 ",    "1999 ",  "x\n",   "travok ",  "zip ",    "crc "};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) s += words[rng() % 16];
  s.resize(n);
  return s;
}

ModuleCtx far_ctx() {
  ModuleCtx ctx;
  ctx.deadline = std::chrono::steady_clock::now() + std::chrono::hours(24);
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  return ctx;
}

struct Entry {
  std::uint64_t data = 0, csize = 0, usize = 0;
  std::uint32_t crc = 0;
};

const fs::path& zip_path() {
  static const fs::path p = [] {
    const fs::path path = bench_dir() / "big.zip";
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.c_str());
    for (std::size_t i = 0; i * kEntry < kZipContent; ++i) {
      const std::string data = content(kEntry, std::uint32_t(i));
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, ("part" + std::to_string(i) + ".txt").c_str());
      archive_entry_set_size(e, la_int64_t(data.size()));
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_write_header(a, e);
      archive_write_data(a, data.data(), data.size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return path;
  }();
  return p;
}

// The entries as the central directory gives them, read here on its own for the direct zlib loop.
std::vector<Entry> zip_entries(int fd, std::uint64_t len) {
  std::vector<std::uint8_t> tail(std::min<std::uint64_t>(len, 65557));
  ::pread(fd, tail.data(), tail.size(), off_t(len - tail.size()));
  std::size_t at = tail.size() - 22;
  while (at > 0 && !(tail[at] == 'P' && tail[at + 1] == 'K' && tail[at + 2] == 5 && tail[at + 3] == 6)) --at;
  auto u16 = [](const std::uint8_t* p) { return std::uint32_t(p[0] | p[1] << 8); };
  auto u32 = [](const std::uint8_t* p) {
    return std::uint32_t(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
  };
  const std::uint32_t size = u32(&tail[at + 12]), offset = u32(&tail[at + 16]);
  std::vector<std::uint8_t> dir(size);
  ::pread(fd, dir.data(), size, offset);
  std::vector<Entry> out;
  for (std::size_t p = 0; p + 46 <= dir.size();) {
    Entry e;
    e.crc = u32(&dir[p + 16]);
    e.csize = u32(&dir[p + 20]);
    e.usize = u32(&dir[p + 24]);
    std::uint8_t lh[30];
    ::pread(fd, lh, 30, u32(&dir[p + 42]));
    e.data = u32(&dir[p + 42]) + 30 + u16(lh + 26) + u16(lh + 28);
    out.push_back(e);
    p += 46 + u16(&dir[p + 28]) + u16(&dir[p + 30]) + u16(&dir[p + 32]);
  }
  return out;
}

void BM_DeepZip(benchmark::State& state) {
  const int fd = ::open(zip_path().c_str(), O_RDONLY);
  const auto len = std::uint64_t(fs::file_size(zip_path()));
  const ModuleCtx ctx = far_ctx();
  for (auto _ : state) {
    const FormatOutcome o = deep_check_fd(fd, len, Kind::zip, ctx);
    if (!o.is_clean()) state.SkipWithError(o.describe().c_str());
  }
  ::close(fd);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kZipContent));
}

void BM_DeepZipZlibDirect(benchmark::State& state) {
  const int fd = ::open(zip_path().c_str(), O_RDONLY);
  const auto entries = zip_entries(fd, std::uint64_t(fs::file_size(zip_path())));
  std::vector<Bytef> in(kBlockBytes), out(kBlockBytes);
  for (auto _ : state) {
    for (const Entry& e : entries) {
      z_stream z{};
      inflateInit2(&z, -15);
      uLong crc = crc32(0, nullptr, 0);
      std::uint64_t done = 0, total = 0;
      int r = Z_OK;
      while (r != Z_STREAM_END && done < e.csize) {
        const auto n =
            ::pread(fd, in.data(), std::min<std::uint64_t>(kBlockBytes, e.csize - done), off_t(e.data + done));
        if (n <= 0) break;
        done += std::uint64_t(n);
        z.next_in = in.data();
        z.avail_in = uInt(n);
        do {
          z.next_out = out.data();
          z.avail_out = uInt(out.size());
          r = inflate(&z, Z_NO_FLUSH);
          const std::size_t got = out.size() - z.avail_out;
          total += got;
          crc = crc32(crc, out.data(), uInt(got));
        } while (r == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
      }
      inflateEnd(&z);
      if (crc != e.crc || total != e.usize) state.SkipWithError("entry does not check");
    }
  }
  ::close(fd);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kZipContent));
}

struct SmallFile {
  std::string path;
  Kind kind;
};

// One sound file of each of four common kinds, with its extension.
const std::vector<std::pair<std::string, std::string>>& sample_files() {
  static const std::vector<std::pair<std::string, std::string>> samples = [] {
    auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto chunk = [&](const std::string& type, const std::string& data) {
      const std::string body = type + data;
      return be32(std::uint32_t(data.size())) + body +
             be32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    };
    const std::string png = "\x89PNG\r\n\x1A\n" +
                            chunk("IHDR", be32(16) + be32(16) + std::string("\x08\x02\0\0\0", 5)) +
                            chunk("IDAT", content(900, 1)) + chunk("IEND", "");
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10", 6) + std::string(14, 'J') +
                             std::string("\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11\x00", 13) +
                             std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) + content(1200, 2) +
                             std::string("\xFF\xD9", 2);
    const std::string body = "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n" + content(1500, 3);
    const std::string pdf = body + "xref\n0 1\ntrailer\n<< >>\nstartxref\n" + std::to_string(body.size()) + "\n%%EOF\n";
    const std::string mp4 = be32(16) + "ftypisom" + be32(0) + be32(108) + "moov" + be32(100) + "mvhd" +
                            std::string(92, '\0') + be32(1008) + "mdat" + content(1000, 4);
    return std::vector<std::pair<std::string, std::string>>{{png, "png"}, {jpeg, "jpg"}, {pdf, "pdf"}, {mp4, "mp4"}};
  }();
  return samples;
}

const std::vector<SmallFile>& small_files() {
  static const std::vector<SmallFile> files = [] {
    const fs::path dir = bench_dir() / "small";
    fs::create_directories(dir);
    std::vector<SmallFile> out;
    for (int i = 0; i < 10'000; ++i) {
      const auto& [bytes, ext] = sample_files()[i % 4];
      const fs::path p = dir / ("f" + std::to_string(i) + "." + ext);
      std::ofstream(p, std::ios::binary) << bytes;
      out.push_back({p.string(), *file_kind_for_ext(p.string())});
    }
    return out;
  }();
  return files;
}

void BM_QuickSmallFiles(benchmark::State& state) {
  const auto& files = small_files();
  const ModuleCtx ctx = far_ctx();
  for (auto _ : state)
    for (const auto& f : files) {
      const FormatOutcome o = travok_quick_check(f.path, f.kind, ctx);
      if (!o.is_clean()) state.SkipWithError((f.path + ": " + o.describe()).c_str());
    }
  state.SetItemsProcessed(std::int64_t(state.iterations() * files.size()));
}

void BM_QuickOpenPread(benchmark::State& state) {
  const auto& files = small_files();
  char buf[512];
  for (auto _ : state)
    for (const auto& f : files) {
      const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::pread(fd, buf, sizeof buf, 0));
      ::close(fd);
    }
  state.SetItemsProcessed(std::int64_t(state.iterations() * files.size()));
}

// 20,000 files in 100 folders of 200.
const fs::path& scan_tree() {
  static const fs::path root = [] {
    const fs::path dir = bench_dir() / "tree";
    for (int d = 0; d < 100; ++d) {
      const fs::path sub = dir / ("d" + std::to_string(d));
      fs::create_directories(sub);
      for (int i = 0; i < 200; ++i) {
        const auto& [bytes, ext] = sample_files()[i % 4];
        std::ofstream(sub / ("f" + std::to_string(i) + "." + ext), std::ios::binary) << bytes;
      }
    }
    return dir;
  }();
  return root;
}

void BM_ScanTree(benchmark::State& state) {
  json::Value args = json::Value::object();
  args.add("path", json::Value(scan_tree().string()));
  const ModuleCtx ctx = far_ctx();
  for (auto _ : state) {
    auto r = travok_run(args, ctx);
    if (!r || r->find("checked")->as_u64() != 20'000u) state.SkipWithError("the scan did not check every file");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 20'000);
}

std::size_t plain_walk(const std::string& dir, char* buf) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(path);
    } else if (S_ISREG(st.st_mode)) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::pread(fd, buf, 512, 0));
      ::close(fd);
      ++n;
    }
  }
  ::closedir(d);
  for (const auto& s : subdirs) n += plain_walk(s, buf);
  return n;
}

void BM_ScanTreePlain(benchmark::State& state) {
  const std::string root = scan_tree().string();
  char buf[512];
  for (auto _ : state) {
    if (plain_walk(root, buf) != 20'000u) state.SkipWithError("the walk missed files");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 20'000);
}

constexpr std::size_t kHashFile = 64u << 20;
constexpr std::size_t kHashTotal = 1u << 30;

// 1 GiB in 16 files of 64 MiB, in pairs of equal content, so every file is a candidate and every pair a group.
const fs::path& hash_tree() {
  static const fs::path root = [] {
    const fs::path dir = bench_dir() / "hash";
    fs::create_directories(dir);
    for (std::size_t i = 0; i < kHashTotal / kHashFile; ++i) {
      std::mt19937_64 rng(i / 2);
      std::vector<std::uint64_t> data(kHashFile / 8);
      for (auto& w : data) w = rng();
      std::ofstream(dir / ("h" + std::to_string(i) + ".bin"), std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()), std::streamsize(kHashFile));
    }
    return dir;
  }();
  return root;
}

void BM_DuplicateHashing(benchmark::State& state) {
  const std::string root = hash_tree().string();
  const ModuleCtx ctx = far_ctx();
  WalkState walk;
  travok_walk(root, true, 1000, walk, ctx);
  for (auto _ : state) {
    std::size_t budget = 200'000;
    auto d = find_duplicates(walk.files, root, std::nullopt, false, budget, ctx);
    if (d.summary.find("groups")->as_u64() != kHashTotal / kHashFile / 2) state.SkipWithError("groups missing");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kHashTotal));
}

void BM_DuplicateHashingDirect(benchmark::State& state) {
  std::vector<std::string> paths;
  for (const auto& e : fs::directory_iterator(hash_tree())) paths.push_back(e.path().string());
  std::vector<std::uint8_t> buf(1u << 20);
  for (auto _ : state) {
    for (const auto& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) EVP_DigestUpdate(md, buf.data(), std::size_t(n));
      unsigned char out[32];
      unsigned int len = 0;
      EVP_DigestFinal_ex(md, out, &len);
      benchmark::DoNotOptimize(out);
      EVP_MD_CTX_free(md);
      ::close(fd);
    }
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kHashTotal));
}

BENCHMARK(BM_DeepZip)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DeepZipZlibDirect)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_QuickSmallFiles)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_QuickOpenPread)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ScanTreePlain)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_DuplicateHashing)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_DuplicateHashingDirect)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace pontra::modules::travok

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(pontra::modules::travok::bench_dir());
  return 0;
}
