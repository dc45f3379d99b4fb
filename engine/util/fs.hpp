#pragma once

// Crash-safe whole-file writes and bounded whole-file reads for persistent records, and the short error codes
// file operations hand to pages.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace pontra::util {

// Replaces the file at `path` with `bytes` so that a reader, or the next start after a crash or power loss, sees
// either the old content or the complete new one. The parent folder is created when missing and set to 0700; the
// file is written under a private temporary name (0600), flushed to disk and renamed over the target. On failure
// the target is left as it was and the temporary file is gone; the error carries the failing step's errno.
// Every call has a temporary file of its own, so writes of the same target may run at once: the target then holds
// one of the complete contents, never a mix.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The same write into a folder that is not ours, such as one the user chose in a save dialog.
struct AtomicWriteOptions {
  // Create a missing parent folder and set it to 0700. Off: the folder is neither created nor changed, and a
  // missing one fails the create step.
  bool own_parent = true;
  // Off: every call has a temporary name of its own (`atomic_temp_path`). On: the one name `process_temp_path`,
  // and a file left under it (by an earlier write of this process that did not finish) is removed first.
  bool process_temp = false;
  // Set: the one temporary name, for a writer that must find its leftover after a kill; a file left under it is
  // removed first. Takes precedence over `process_temp`.
  std::filesystem::path temp_path;
  // Test seam: the errno to fail a step with ("create", "write", "fsync", "rename"), or 0 to run it.
  std::function<int(std::string_view step)> fault;
};
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               const AtomicWriteOptions& options);

// The file name with its extension replaced by "tmp" and the process id (key.txt: key.tmp4242), in the same folder.
std::filesystem::path process_temp_path(const std::filesystem::path& path, pid_t pid);

// The whole content of a small record file, or nothing when it cannot be opened, a read fails or it holds more
// than `max_bytes` (a file that large is not one of ours and is not read whole).
std::optional<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// A temporary path `write_file_atomic` uses for `path`: the whole file name followed by ".tmp", the process id, a
// point, the thread id, a point and `nonce` as 16 hexadecimal digits, in the same folder. Targets that differ only
// in their extension never share one, and each write draws a new `nonce`.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path, pid_t pid, pid_t tid, std::uint64_t nonce);

// Whether the entry at `path`, not followed when it is a link, is a real folder of this user that nobody else can
// enter (no group or other permission bits). A folder found under a name anyone could have made is used only so.
bool is_private_dir(const std::filesystem::path& path);
// A new folder of this user only (0700): `prefix` followed by six random characters (mkdtemp), so no one can have
// made it beforehand.
Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& prefix);

// The short code of a failed file operation: "not_found", "access_denied", "exists", "no_space" or "io_error".
// The errno decides when there is one; an error made inside the program without one is recognised by its
// message being one of those codes. Everything else (EDQUOT, EROFS, ENOTDIR, short writes, ...) is "io_error".
std::string_view io_error_kind(const Error& error) noexcept;

}  // namespace pontra::util
