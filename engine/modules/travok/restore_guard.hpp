#pragma once

// What a restore from "Travok quarantine" trusts and where it may write. The manifest is an ordinary file in the
// scanned folder that anybody with the file manager can replace, so each record carries a seal made with a key
// that only this installation holds, and a restore puts files only where the file manager itself would let them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/encoding.hpp"
#include "engine/modules/travok/rec.hpp"

namespace pontra::modules::travok {

inline constexpr std::string_view kQuarantineKeyFile = "quarantine.key";
inline constexpr std::size_t kQuarantineKeyBytes = 32;

// The sealing key in "quarantine.key" of `data_dir`. A missing file, or one of another length, is replaced by 32
// new random bytes (written atomically, readable by the user only). Nothing when a key file of the right length
// cannot be read, or a new one cannot be made.
std::optional<crypto::Bytes> quarantine_key(const std::filesystem::path& data_dir);
// The same in the program's data folder; nothing while the program has none.
std::optional<crypto::Bytes> quarantine_key();

// The seal of a record: HMAC-SHA-256 under `key` over its four fields, each preceded by its length, as 64
// lower-case hexadecimal digits.
std::string rec_seal(std::span<const std::uint8_t> key, const Rec& r);
// Whether `seal` is the seal of `r` under `key`, compared in constant time.
bool rec_seal_valid(std::span<const std::uint8_t> key, const Rec& r, std::string_view seal);

// Why no file may be put at `dest`: "protected" for a protected location of the file manager (the program's data
// folder among them), "autostart" for a start-up location; nothing when it may.
std::optional<std::string> restore_refusal(const std::filesystem::path& dest);
// Why the file at `source` may not be moved into quarantine: the same places, since a protected file must stay
// where it is and a file taken from one of them could never be put back; nothing when it may.
std::optional<std::string> quarantine_refusal(const std::filesystem::path& source);

}  // namespace pontra::modules::travok
