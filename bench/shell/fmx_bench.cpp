// 1 GiB through the viewer's file-manager commands, called directly without a web view, beside the plain loop
// they stand for, in the same run:
// - download: fmx_seg, fmx_recv_chunk (512 KiB) and fmx_seg_end per 16 MiB segment, beside write(2) of the same
//   512 KiB blocks with SHA-256 over them;
// - upload: fmx_read (64 KiB, running digest) and fmx_read_sha, beside pread(2) of 64 KiB blocks with SHA-256.
// Prints MiB/s of each and the ratios (the aim: within 1.2×).
//
// PONTRA_BENCH_MIB sets the size in MiB (1024 by default). Every file lives in /dev/shm, so the disk takes no part.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/protocol/blob.hpp"
#include "shell/core/fmx_state.hpp"
#include "shell/fmx/receive.hpp"
#include "shell/fmx/send.hpp"

namespace {

using namespace pontra;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 512u << 10;
constexpr std::size_t kSegment = 16u << 20;

std::span<const std::uint8_t> bytes_of(const std::string& s, std::size_t at, std::size_t n) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()) + at, n);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

template <class F>
double seconds(F run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::size_t mib = 1024;
  if (const char* env = std::getenv("PONTRA_BENCH_MIB")) mib = std::strtoull(env, nullptr, 10);
  const std::size_t total = mib << 20;
  const fs::path root = fs::path("/dev/shm") / ("pontra-fmx-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "dest");
  fs::create_directories(root / "plain");

  // One segment's worth of bytes, sent again for every segment; the digests are the host's and known ahead.
  std::string block(kSegment, '\0');
  for (std::size_t n = 0; n < block.size(); ++n) block[n] = static_cast<char>((n * 2654435761u) >> 13);
  const std::string digest = session::sha256_hex(bytes_of(block, 0, block.size()));

  fmx::FmX fmx;
  const transfer::FmContext ctx = fmx::fmx_context(fmx, root / "data");
  auto recv = fmx::fmx_recv_prepare(ctx, (root / "dest").string(), "/srv/big.bin",
                                    {{0, "big.bin", false, static_cast<std::uint64_t>(total)}}, {0});
  check(bool(recv), "begin");
  fmx::fmx_recv_store(fmx, 1, std::move(*recv));

  const double download = seconds([&] {
    for (std::size_t at = 0; at < total; at += kSegment) {
      check(bool(fmx::fmx_seg(fmx, 1, 0, at)), "fmx_seg");
      for (std::size_t n = 0; n < kSegment; n += kChunk) {
        check(bool(fmx::fmx_recv_chunk(fmx, 1, bytes_of(block, n, kChunk))), "fmx_recv_chunk");
      }
      check(bool(fmx::fmx_seg_end(fmx, 1, at, digest)), "fmx_seg_end");
    }
  });
  const double plain_write = seconds([&] {
    const int fd = ::open((root / "plain" / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open");
    for (std::size_t at = 0; at < total; at += kSegment) {
      session::BlobDigest sha;
      for (std::size_t n = 0; n < kSegment; n += kChunk) {
        check(::write(fd, block.data() + n, kChunk) == static_cast<ssize_t>(kChunk), "write");
        sha.update(bytes_of(block, n, kChunk));
      }
      check(sha.finish_hex() == digest, "digest");
    }
    ::close(fd);
  });

  auto taken = fmx::fmx_recv_take(fmx, 1);
  check(bool(taken), "complete");
  const fs::path staged = taken->staging / "big.bin";
  auto walk = fmx::fmx_send_walk(ctx, {staged.string()});
  check(bool(walk), "register");
  const std::uint32_t token = fmx::fmx_send_store(fmx, std::move(*walk)).token;

  const double upload = seconds([&] {
    for (std::size_t at = 0; at < total; at += kSegment) {
      for (std::size_t n = 0; n < kSegment; n += fmx::kReadMaxBytes) {
        auto got = fmx::fmx_read(fmx, token, 0, at + n, n == 0);
        check(got && got->size() == fmx::kReadMaxBytes, "fmx_read");
      }
      check(fmx::fmx_read_sha(fmx, token, 0).value_or("") == digest, "fmx_read_sha");
    }
  });
  const double plain_read = seconds([&] {
    const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open");
    std::vector<char> buffer(fmx::kReadMaxBytes);
    for (std::size_t at = 0; at < total; at += kSegment) {
      session::BlobDigest sha;
      for (std::size_t n = 0; n < kSegment; n += buffer.size()) {
        check(::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at + n)) ==
                  static_cast<ssize_t>(buffer.size()),
              "pread");
        sha.update(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
      }
      check(sha.finish_hex() == digest, "digest");
    }
    ::close(fd);
  });

  std::error_code ec;
  fs::remove_all(root, ec);
  const double m = static_cast<double>(mib);
  std::printf("download  fmx_seg/chunk/seg_end %8.1f MiB/s   write(2)+SHA-256 %8.1f MiB/s   ratio %.3f\n", m / download,
              m / plain_write, download / plain_write);
  std::printf("upload    fmx_read+sha          %8.1f MiB/s   pread(2)+SHA-256 %8.1f MiB/s   ratio %.3f\n", m / upload,
              m / plain_read, upload / plain_read);
  return 0;
}
