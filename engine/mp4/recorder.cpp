#include "engine/mp4/recorder.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "engine/capture/h264_parse.hpp"
#include "engine/log/log.hpp"
#include "engine/mp4/av1.hpp"

namespace pontra::mp4 {
namespace {

constexpr std::uint8_t kAv1SeqHeader = 1;
constexpr std::uint8_t kAv1TemporalDelimiter = 2;
constexpr std::uint8_t kAv1FrameHeader = 3;
constexpr std::uint8_t kAv1Frame = 6;
constexpr std::uint8_t kAv1Padding = 15;
// Names already taken in the folder are skipped; this many tries at most.
constexpr std::uint32_t kMaxNameTries = 10000;

Error sys_error(const std::string& what, int err) { return Error(what + ": " + std::strerror(err), err); }

class DiskFile final : public Mp4File {
 public:
  DiskFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~DiskFile() override { ::close(fd_); }

  Result<void> write(std::span<const std::span<const std::uint8_t>> parts) override {
    std::vector<iovec> iov;
    iov.reserve(parts.size());
    std::uint64_t total = 0;
    for (auto part : parts) {
      if (part.empty()) continue;
      iov.push_back(iovec{const_cast<std::uint8_t*>(part.data()), part.size()});
      total += part.size();
    }
    std::size_t first = 0;
    while (first < iov.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
      const ssize_t n = ::writev(fd_, iov.data() + first, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        // Cut back what this call wrote, so the file ends at its last whole fragment.
        if (::ftruncate(fd_, static_cast<off_t>(size_)) == 0) ::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
        return fail(sys_error(path_, err));
      }
      // Step past what was written; a short write leaves the rest of a part for the next call.
      auto done = static_cast<std::size_t>(n);
      while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (done > 0) {
        iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
    size_ += total;
    return {};
  }

 private:
  int fd_;
  std::string path_;
  std::uint64_t size_ = 0;
};

class DiskOutput final : public Mp4Output {
 public:
  Result<void> create_folder(const std::filesystem::path& folder) override {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error(folder.string() + ": " + ec.message(), ec.value()));
    return {};
  }
  Result<std::unique_ptr<Mp4File>> create_new(const std::filesystem::path& path) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(sys_error(path.string(), errno));
    return std::unique_ptr<Mp4File>(std::make_unique<DiskFile>(fd, path.string()));
  }
};

bool annex_b(std::span<const std::uint8_t> f) {
  return (f.size() >= 3 && f[0] == 0 && f[1] == 0 && f[2] == 1) ||
         (f.size() >= 4 && f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 1);
}

void append_be32(Bytes& out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void append_prefixed(Bytes& out, std::span<const std::uint8_t> nal) {
  append_be32(out, nal.size());
  out.insert(out.end(), nal.begin(), nal.end());
}

// The OBU again with its size field present.
Bytes av1_with_size(const Obu& obu) {
  Bytes out;
  out.reserve(obu.header.size() + 10 + obu.payload.size());
  out.insert(out.end(), obu.header.begin(), obu.header.end());
  out[0] |= 0x02;
  leb128_append(out, obu.payload.size());
  out.insert(out.end(), obu.payload.begin(), obu.payload.end());
  return out;
}

// (next − ts) µs in 90 kHz ticks, in 128 bits so no product overflows, clamped to the 32-bit trun field.
std::uint64_t ticks_between(std::uint64_t ts, std::uint64_t next) {
  const unsigned __int128 t = static_cast<unsigned __int128>(next - ts) * 90000u / 1000000u;
  return t > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint64_t>(t);
}

}  // namespace

std::shared_ptr<Mp4Output> mp4_disk_output() { return std::make_shared<DiskOutput>(); }

Mp4Recorder::Mp4Recorder(std::filesystem::path folder, std::string name, std::shared_ptr<Mp4Output> output)
    : folder_(std::move(folder)), name_(std::move(name)), output_(std::move(output)) {}

Mp4Recorder::~Mp4Recorder() = default;

bool Mp4Recorder::recognise(std::span<const std::uint8_t> frame, const Nals& nals) {
  std::optional<Codec> found;
  if (annex_b(frame)) {
    for (auto nal : nals) {
      if (nal.size() >= 2 && nal[0] == 0x40 && nal[1] == 0x01) found = Codec::h265;
    }
    if (!found) {
      for (auto nal : nals) {
        if ((nal[0] & 0x9F) == 7) found = Codec::h264;
      }
    }
  } else {
    for (const auto& obu : av1_obu_split(frame)) {
      if (obu.type == kAv1SeqHeader) found = Codec::av1;
    }
  }
  if (!found) return false;
  codec_ = found;
  sets_.assign(codec_param_slots(*found), std::nullopt);
  return true;
}

Mp4Recorder::Built Mp4Recorder::build_sample(std::span<const std::uint8_t> frame, const Nals& nals) {
  Built b;
  if (*codec_ == Codec::h264) {
    for (auto nal : nals) {
      const std::uint8_t type = nal[0] & 0x1F;
      if (type == 7 || type == 8) {
        b.sets.emplace_back(type == 7 ? 0 : 1, Bytes(nal.begin(), nal.end()));
      } else if (type != 9) {
        b.units.push_back({{}, nal});
        if (type == 5) b.key = true;
      }
    }
  } else if (*codec_ == Codec::h265) {
    for (auto nal : nals) {
      if (nal.size() < 2) continue;
      const std::uint8_t type = (nal[0] >> 1) & 0x3F;
      if (type >= 32 && type <= 34) {
        b.sets.emplace_back(type - 32, Bytes(nal.begin(), nal.end()));
      } else if (type != 35) {
        b.units.push_back({{}, nal});
        if (type >= 16 && type <= 21) b.key = true;
      }
    }
  } else {
    bool key_decided = false;
    for (const auto& obu : av1_obu_split(frame)) {
      if (obu.type == kAv1TemporalDelimiter || obu.type == kAv1Padding) continue;
      b.units.push_back({obu.header, obu.payload});
      if (obu.type == kAv1SeqHeader) b.sets.emplace_back(0, av1_with_size(obu));
      if (!key_decided && (obu.type == kAv1Frame || obu.type == kAv1FrameHeader)) {
        key_decided = true;
        b.key = !obu.payload.empty() && obu.payload[0] < 0x20;
      }
    }
  }
  for (const auto& [slot, bytes] : b.sets) sets_[slot] = bytes;
  return b;
}

void Mp4Recorder::append_sample(const Built& b, bool in_band, std::uint64_t ts_us) {
  const std::size_t start = pending_data_.size();
  if (in_band) {
    for (const auto& [slot, bytes] : b.sets) append_prefixed(pending_data_, bytes);
  }
  for (const auto& u : b.units) {
    if (*codec_ == Codec::av1) {
      pending_data_.insert(pending_data_.end(), u.header.begin(), u.header.end());
      pending_data_[pending_data_.size() - u.header.size()] |= 0x02;
      leb128_append(pending_data_, u.payload.size());
      pending_data_.insert(pending_data_.end(), u.payload.begin(), u.payload.end());
    } else {
      append_prefixed(pending_data_, u.payload);
    }
  }
  pending_.push_back(Sample{pending_data_.size() - start, ts_us, b.key});
}

Result<PushOutcome> Mp4Recorder::push(std::span<const std::uint8_t> frame, std::uint64_t ts_us) {
  // Annex-B units are found once a frame, for the recognition and the sample alike.
  Nals nals;
  if (codec_ ? *codec_ != Codec::av1 : annex_b(frame)) nals = capture::h264_split_nals(frame);
  if (!codec_ && !recognise(frame, nals)) return PushOutcome{true, false};
  const Built b = build_sample(frame, nals);
  if (b.units.empty()) return PushOutcome{false, false};

  bool in_band = false;
  bool wrote = false;
  if (!open_) {
    if (!b.key) return PushOutcome{true, false};
    if (auto r = open_file(); !r) return fail(r.error());
    wrote = true;
  } else {
    bool changed = false;
    for (const auto& [slot, bytes] : b.sets) {
      if (!open_->sets[slot] || *open_->sets[slot] != bytes) changed = true;
    }
    if (changed && b.key) {
      if (mp4_param_sets(*codec_, open_->sets) != mp4_param_sets(*codec_, sets_)) {
        if (auto r = close(ts_us); !r) return fail(r.error());
        if (auto r = open_file(); !r) return fail(r.error());
        wrote = true;
      } else if (*codec_ != Codec::av1) {
        // Same picture size: the new sets travel in-band at the front of this key frame.
        in_band = true;
      }
    }
  }

  if (!pending_.empty()) {
    const std::uint64_t since = ts_us > pending_.front().ts ? ts_us - pending_.front().ts : 0;
    if (b.key || since >= kFragmentMicros || pending_.size() >= kFragmentMaxSamples ||
        pending_data_.size() >= kFragmentMaxBytes) {
      if (auto r = write_fragment(ts_us); !r) return fail(r.error());
      wrote = true;
    }
  }
  append_sample(b, in_band, ts_us);
  return PushOutcome{false, wrote};
}

Result<void> Mp4Recorder::open_file() {
  for (const auto& s : sets_) {
    if (!s) return fail(std::string(kNoParamSets));
  }
  const auto size = mp4_param_sets(*codec_, sets_);
  if (!size) return fail(std::string(kBadSps));
  ++counter_;
  if (auto r = output_->create_folder(folder_); !r) return fail(r.error());
  std::unique_ptr<Mp4File> file;
  std::filesystem::path path;
  for (std::uint32_t tries = 0;; ++tries) {
    path = folder_ / (counter_ == 1 ? name_ + ".mp4" : name_ + "-" + std::to_string(counter_) + ".mp4");
    auto created = output_->create_new(path);
    if (created) {
      file = std::move(*created);
      break;
    }
    // An earlier recording keeps its name: take the next number instead.
    if (created.error().sys_errno != EEXIST || tries + 1 >= kMaxNameTries) return fail(created.error());
    ++counter_;
  }
  const Bytes init = mp4_write_init(*codec_, sets_, size->width, size->height);
  const std::span<const std::uint8_t> parts[] = {init};
  if (auto r = file->write(parts); !r) return fail(r.error());
  log::info(kMp4LogTarget, "nagrywanie: {} ({}x{}, {})", path.string(), size->width, size->height,
            codec_label(*codec_));
  files_.push_back(path.string());
  open_ = OpenFile{path.string(), sets_, std::move(file)};
  decode_time_ = 0;
  sequence_ = 0;
  return {};
}

Result<void> Mp4Recorder::write_fragment(std::optional<std::uint64_t> next_ts) {
  if (pending_.empty()) return {};
  // Written or not, the fragment is over: a failed write loses only its own samples.
  auto written = open_ ? write_pending(next_ts) : Result<void>{};
  pending_.clear();
  pending_data_.clear();
  return written;
}

Result<void> Mp4Recorder::write_pending(std::optional<std::uint64_t> next_ts) {
  std::vector<SampleInfo> infos;
  infos.reserve(pending_.size());
  std::uint64_t total_ticks = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const Sample& s = pending_[i];
    const std::optional<std::uint64_t> next = i + 1 < pending_.size() ? std::optional(pending_[i + 1].ts) : next_ts;
    std::uint64_t duration = next && *next > s.ts ? ticks_between(s.ts, *next) : last_duration_;
    if (duration == 0) duration = 1;
    last_duration_ = duration;
    total_ticks += duration;
    infos.push_back(SampleInfo{static_cast<std::uint32_t>(duration), static_cast<std::uint32_t>(s.size), s.key});
  }
  ++sequence_;
  const auto mdat = mp4_mdat_header(pending_data_.size());
  if (!mdat) return fail("fragment wiekszy niz 4 GiB");
  const Bytes moof = mp4_fragment_moof(sequence_, decode_time_, infos);
  const std::span<const std::uint8_t> parts[] = {moof, *mdat, pending_data_};
  if (auto r = open_->file->write(parts); !r) return fail(r.error());
  decode_time_ += total_ticks;
  return {};
}

Result<void> Mp4Recorder::close(std::optional<std::uint64_t> next_ts_us) {
  if (auto r = write_fragment(next_ts_us); !r) return fail(r.error());
  if (open_) {
    log::info(kMp4LogTarget, "nagrywanie: zamkniety {}", open_->path);
    open_.reset();
  }
  return {};
}

}  // namespace pontra::mp4
