#pragma once

// Whether the program's user may administer this computer: the superuser, or a member (by the primary or a
// supplementary group) of "sudo" or "wheel". The report commands send the answer along.

#include <grp.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace pontra::platform {

// One group entry is looked up in a buffer of this size; an entry that does not fit counts as missing.
inline constexpr std::size_t kGroupEntryBuffer = 16384;

// The system calls the check makes, replaceable for tests; each has the shape and the answers of its namesake.
struct AdminLookups {
  std::function<int(int, gid_t*)> getgroups = ::getgroups;
  std::function<gid_t()> getgid = ::getgid;
  std::function<uid_t()> getuid = ::getuid;
  std::function<int(const char*, group*, char*, std::size_t, group**)> getgrnam_r = ::getgrnam_r;
};

// Never fails: a failed lookup finds nothing, so only the superuser is then an administrator.
bool is_admin_user(const AdminLookups& lookups = {});

}  // namespace pontra::platform
