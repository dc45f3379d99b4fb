#pragma once

// Mp4Recorder: one encoded video stream (H.264 or H.265 Annex-B access units, or AV1 temporal units) into
// fragmented MP4 files without re-encoding. It recognises the codec from the stream, waits for a key frame,
// keeps the parameter sets, cuts a fragment before every key frame and after 2 s, and opens a new numbered file
// when the picture size changes. A file stays playable up to its last complete fragment.
//
// One owner uses a recorder from one thread at a time; writes are synchronous.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/mp4/boxes.hpp"
#include "engine/util/result.hpp"

namespace pontra::mp4 {

inline constexpr std::string_view kMp4LogTarget = "krv_core::mp4rec";
inline constexpr std::string_view kNoParamSets = "brak zestawu parametrow (SPS/PPS)";
inline constexpr std::string_view kBadSps = "zly SPS";

// A fragment is cut 2 s after its first sample, and also at these bounds so that time stamps that never advance
// cannot grow memory without end.
inline constexpr std::uint64_t kFragmentMicros = 2'000'000;
inline constexpr std::size_t kFragmentMaxSamples = 600;
inline constexpr std::size_t kFragmentMaxBytes = 64u << 20;

// An open recording file. `write` appends the parts in order, all or nothing: after a failure the file is back
// at its size before the call, so a lost fragment leaves the fragments before it readable.
class Mp4File {
 public:
  virtual ~Mp4File() = default;
  virtual Result<void> write(std::span<const std::span<const std::uint8_t>> parts) = 0;
};

// Where recordings go. The default creates folders and files on disk.
class Mp4Output {
 public:
  virtual ~Mp4Output() = default;
  virtual Result<void> create_folder(const std::filesystem::path& folder) = 0;
  // A new file, never an existing one: a taken name fails with EEXIST in `sys_errno`.
  virtual Result<std::unique_ptr<Mp4File>> create_new(const std::filesystem::path& path) = 0;
};

// Folders 0777 and files 0600 (before the umask), files created exclusively.
std::shared_ptr<Mp4Output> mp4_disk_output();

struct PushOutcome {
  bool waiting = false;  // the frame was dropped: no codec yet, or no key frame since the start
  bool wrote = false;    // a file's start or a fragment was written: the output takes data
};

class Mp4Recorder {
 public:
  Mp4Recorder(std::filesystem::path folder, std::string name, std::shared_ptr<Mp4Output> output = mp4_disk_output());
  ~Mp4Recorder();
  Mp4Recorder(const Mp4Recorder&) = delete;
  Mp4Recorder& operator=(const Mp4Recorder&) = delete;

  Result<PushOutcome> push(std::span<const std::uint8_t> frame, std::uint64_t ts_us);
  // Writes the pending fragment and closes the open file; `next_ts_us` (when given) ends the last sample.
  Result<void> close(std::optional<std::uint64_t> next_ts_us);

  const std::vector<std::string>& files() const { return files_; }
  std::optional<Codec> codec() const { return codec_; }

 private:
  // A sample of the pending fragment; its bytes follow the previous sample's in `pending_data_`.
  struct Sample {
    std::size_t size = 0;
    std::uint64_t ts = 0;
    bool key = false;
  };
  struct OpenFile {
    std::string path;
    ParamSets sets;
    std::unique_ptr<Mp4File> file;
  };
  // One unit of a sample, a view into the pushed frame: a NAL unit (written after its 32-bit length) or an OBU
  // (written with its size field present).
  struct Unit {
    std::span<const std::uint8_t> header;  // OBUs only
    std::span<const std::uint8_t> payload;
  };
  // What a frame holds, found without copying its bytes.
  struct Built {
    std::vector<Unit> units;
    bool key = false;
    std::vector<std::pair<std::size_t, Bytes>> sets;  // slot and bytes, in stream order
  };

  using Nals = std::vector<std::span<const std::uint8_t>>;
  // `nals` are the frame's Annex-B units (none for an AV1 frame).
  bool recognise(std::span<const std::uint8_t> frame, const Nals& nals);
  Built build_sample(std::span<const std::uint8_t> frame, const Nals& nals);
  // Appends the sample to the pending fragment, after the parameter sets `in_band` when given.
  void append_sample(const Built& b, bool in_band, std::uint64_t ts_us);
  Result<void> open_file();
  Result<void> write_fragment(std::optional<std::uint64_t> next_ts);
  Result<void> write_pending(std::optional<std::uint64_t> next_ts);

  std::filesystem::path folder_;
  std::string name_;
  std::shared_ptr<Mp4Output> output_;
  std::optional<Codec> codec_;
  ParamSets sets_;
  std::vector<Sample> pending_;
  Bytes pending_data_;  // the samples' bytes, kept with its capacity from fragment to fragment
  std::vector<std::string> files_;
  std::optional<OpenFile> open_;
  std::uint64_t decode_time_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint64_t last_duration_ = 2999;
  std::uint32_t counter_ = 0;
};

// Free-function forms of the recorder's two operations.
inline Result<PushOutcome> mp4_push(Mp4Recorder& r, std::span<const std::uint8_t> frame, std::uint64_t ts_us) {
  return r.push(frame, ts_us);
}
inline Result<void> mp4_close(Mp4Recorder& r, bool has_next, std::uint64_t next_ts_us) {
  return r.close(has_next ? std::optional<std::uint64_t>(next_ts_us) : std::nullopt);
}

}  // namespace pontra::mp4
