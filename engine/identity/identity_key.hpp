#pragma once

// The device's identity key on disk: `identity.key` in the per-user data directory, created once and never
// rewritten.

#include <filesystem>

#include "crypto/identity.hpp"
#include "engine/util/result.hpp"

namespace pontra::identity {

// The key stored in `dir`/identity.key, creating the file first when there is none. Damaged content fails with
// "uszkodzony identity.key" and the file is left as it is; other failures carry the operating system's text.
// When two creators race, the later one loads the key the earlier one stored.
Result<crypto::IdentityKey> load_or_create_identity_key(const std::filesystem::path& dir);

}  // namespace pontra::identity
