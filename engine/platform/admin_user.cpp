#include "engine/platform/admin_user.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace pontra::platform {
namespace {

constexpr std::array<const char*, 2> kAdminGroups = {"sudo", "wheel"};

// The supplementary groups, then the real primary group.
std::vector<gid_t> user_groups(const AdminLookups& q) {
  std::vector<gid_t> groups;
  const int count = q.getgroups(0, nullptr);
  if (count > 0) {
    groups.resize(static_cast<std::size_t>(count));
    const int got = q.getgroups(count, groups.data());
    groups.resize(got > 0 ? std::min(static_cast<std::size_t>(got), groups.size()) : 0);
  }
  groups.push_back(q.getgid());
  return groups;
}

// One lookup in the fixed buffer, no retry with a larger one.
std::optional<gid_t> group_id(const AdminLookups& q, const char* name) {
  std::vector<char> buffer(kGroupEntryBuffer);
  group entry{};
  group* found = nullptr;
  if (q.getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

}  // namespace

bool is_admin_user(const AdminLookups& lookups) {
  const auto groups = user_groups(lookups);
  if (lookups.getuid() == 0) return true;
  for (const char* name : kAdminGroups) {
    const auto gid = group_id(lookups, name);
    if (gid && std::find(groups.begin(), groups.end(), *gid) != groups.end()) return true;
  }
  return false;
}

}  // namespace pontra::platform
