#pragma once

// The package of a found release: fetched into memory (never onto disk before its signature holds), with progress
// per received chunk, and checked against the configured minisign key and the announced version.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"
#include "shell/updater/updater.hpp"

namespace pontra::updater {

// Whether two version texts name the same release: leading "v" characters dropped, equal as semantic versions
// when both parse, else equal as texts.
bool same_version(std::string_view a, std::string_view b);
// The text a signature, or a package, naming another version than the announced one fails with.
std::string version_mismatch_text(std::string_view signed_version, std::string_view announced);

struct SignatureVerdict {
  // The trusted comment named the version (and it matched).
  bool version_signed = false;
};

// `pubkey` and `signature` are the base64 texts of a minisign public-key file and signature file. The key ids must
// agree, the signature (hashed or legacy) and the global signature must hold, and a "version:" item of the trusted
// comment must name `version`.
Result<SignatureVerdict> check_signature(std::string_view pubkey, std::string_view signature,
                                         std::span<const std::uint8_t> bytes, std::string_view version);

// The download's progress record: bytes so far, the declared total, and the highest tenth already reported.
class DownloadMeter {
 public:
  struct Step {
    double fraction = 0.0;       // 0 while no total is known
    std::optional<int> percent;  // a newly completed tenth, as 10..100 (or more past a wrong total)
  };
  // One received chunk of `length` bytes; `total` 0 when the length is not known.
  Step add(std::uint64_t length, std::uint64_t total);

 private:
  std::mutex mu_;
  std::uint64_t downloaded_ = 0;
  std::uint64_t total_ = 0;
  std::uint8_t last_tenth_ = 0;
};

// GETs the package of `release` into memory; `on_chunk` runs on the calling thread after each chunk with its length
// and the declared total (0 when none). Blocking. Failures: "Download request failed with status: 404 Not Found",
// the transfer's text, or the size limit's.
Result<std::vector<std::uint8_t>> download_package(const UpdaterOptions& options, const FoundRelease& release,
                                                   std::string_view running_version,
                                                   const std::function<void(std::uint64_t, std::uint64_t)>& on_chunk);

}  // namespace pontra::updater
