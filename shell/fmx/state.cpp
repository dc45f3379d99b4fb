#include "shell/core/fmx_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "appconfig/hosts.hpp"
#include "engine/util/json_reader.hpp"
#include "engine/util/utf8.hpp"
#include "shell/fmx/io.hpp"

namespace pontra::fmx {
namespace fs = std::filesystem;

Result<Item> read_item(const json::Value& v) {
  Item item;
  json::Record rec(v, "Item");
  rec.field("i", item.i, json::required)
      .field("path", item.path, json::required)
      .field("dir", item.dir)
      .field("size", item.size);
  return rec.finish(std::move(item));
}

SegmentWriter::SegmentWriter(int fd, std::uint64_t position, fs::path path, transfer::FsFault fault)
    : fd_(fd), position_(position), path_(std::move(path)), fault_(std::move(fault)) {
  buffer_.reserve(kSegmentBufferBytes);
}

SegmentWriter::SegmentWriter(SegmentWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      position_(other.position_),
      buffer_(std::move(other.buffer_)),
      path_(std::move(other.path_)),
      fault_(std::move(other.fault_)) {}

SegmentWriter& SegmentWriter::operator=(SegmentWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    position_ = other.position_;
    buffer_ = std::move(other.buffer_);
    path_ = std::move(other.path_);
    fault_ = std::move(other.fault_);
  }
  return *this;
}

SegmentWriter::~SegmentWriter() { close(); }

void SegmentWriter::close() noexcept {
  if (fd_ < 0) return;
  (void)flush();
  ::close(std::exchange(fd_, -1));
}

Result<void> SegmentWriter::write_at(std::span<const std::uint8_t> bytes, std::uint64_t at, std::string_view step) {
  if (int err = transfer::injected_errno(fault_, step, path_); err != 0) return io_fail(err);
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(errno);
    }
    if (n == 0) return io_fail(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> SegmentWriter::flush(std::string_view step) {
  if (buffer_.empty()) return {};
  if (auto done = write_at(buffer_, position_, step); !done) return done;
  position_ += buffer_.size();
  buffer_.clear();
  return {};
}

Result<void> SegmentWriter::write(std::span<const std::uint8_t> bytes) {
  if (buffer_.size() + bytes.size() <= kSegmentBufferBytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto done = flush("write"); !done) return done;
  if (bytes.size() <= kSegmentBufferBytes) {
    buffer_.assign(bytes.begin(), bytes.end());
    return {};
  }
  if (auto done = write_at(bytes, position_, "write"); !done) return done;
  position_ += bytes.size();
  return {};
}

transfer::FmContext fmx_context(const FmX& fmx, const fs::path& data_dir) {
  transfer::FmContext ctx;
  if (!data_dir.empty()) ctx.data_dir = data_dir;
  ctx.app_id = appconfig::app_identifier();
  ctx.fault = fmx.fault;
  ctx.mounts = fmx.mounts;
  return ctx;
}

Result<fs::path> check_local_path(const transfer::FmContext& ctx, std::string_view path) {
  auto real = transfer::fm_resolve_path(ctx, path);
  if (!real) {
    const std::string& code = real.error().message;
    if (code == "bad_path" || code == "protected" || real.error().sys_errno == 0) return real;
    return io_fail(real.error().sys_errno);
  }
  return real;
}

std::optional<fs::path> join_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return std::nullopt;
  if (rel.find('\\') != std::string_view::npos || rel.find(':') != std::string_view::npos) return std::nullopt;
  fs::path out;
  bool first = true;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? rel.size() + 1 : slash + 1;
    if (part.empty()) continue;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    out /= fs::path(std::string(part));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

fs::path fmx_staging_dir(const fs::path& dest, std::string_view src) {
  std::string text = util::utf8_lossy(dest.native());
  text.push_back('\n');
  text.append(src);
  const std::string hex =
      session::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return dest / (std::string(kStagingPrefix) + hex.substr(0, 16));
}

namespace {

// The last non-empty part of `src` split at "/" and at "\".
std::string_view source_name(std::string_view src) {
  while (!src.empty() && (src.back() == '/' || src.back() == '\\')) src.remove_suffix(1);
  const std::size_t cut = src.find_last_of("/\\");
  return cut == std::string_view::npos ? src : src.substr(cut + 1);
}

std::string_view first_part(std::string_view path) { return path.substr(0, path.find('/')); }

}  // namespace

Result<void> fmx_check_root(const transfer::FmContext& ctx, const fs::path& dest, std::string_view src,
                            const std::vector<Item>& files) {
  const std::string_view name = source_name(src);
  if (name.empty() || files.empty()) return fail("bad_offer");
  const std::string_view root = first_part(files.front().path);
  for (const Item& item : files) {
    if (first_part(item.path) != root) return fail("bad_offer");
  }
  if (root != name && root.starts_with('.')) return fail("bad_offer");
  const fs::path joined = dest / fs::path(std::string(root));
  if (transfer::fm_is_protected(ctx, joined)) return fail("protected");
  if (transfer::fm_is_startup_location(joined)) return fail("autostart");
  return {};
}

}  // namespace pontra::fmx
