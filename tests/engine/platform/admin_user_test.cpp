// The administrator check: for real as the test's user (root), and over injected group lookups.
#include "engine/platform/admin_user.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace pontra::platform {
namespace {

// A user and the groups of a system, answered the way the C library answers.
struct FakeSystem {
  uid_t uid = 1000;
  gid_t gid = 1000;
  std::vector<gid_t> supplementary;
  // Group name → (id, bytes the entry needs in the caller's buffer).
  std::map<std::string, std::pair<gid_t, std::size_t>> groups;
  std::vector<std::string> asked;

  AdminLookups lookups() {
    AdminLookups q;
    q.getuid = [this] { return uid; };
    q.getgid = [this] { return gid; };
    q.getgroups = [this](int size, gid_t* out) {
      const int n = static_cast<int>(supplementary.size());
      if (size == 0) return n;
      if (size < n) {
        errno = EINVAL;
        return -1;
      }
      std::copy(supplementary.begin(), supplementary.end(), out);
      return n;
    };
    q.getgrnam_r = [this](const char* name, group* entry, char* buf, std::size_t len, group** found) {
      asked.emplace_back(name);
      *found = nullptr;
      const auto it = groups.find(name);
      if (it == groups.end()) return 0;
      if (it->second.second > len) return ERANGE;
      std::memset(buf, 'm', it->second.second);
      *entry = group{};
      entry->gr_gid = it->second.first;
      *found = entry;
      return 0;
    };
    return q;
  }
};

TEST(AdminUser, TheTestsOwnUserRootIsAnAdministrator) {
  ASSERT_EQ(::getuid(), 0u) << "the test runs as root";
  EXPECT_TRUE(is_admin_user());
}

TEST(AdminUser, TheSuperuserNeedsNoGroup) {
  FakeSystem sys;
  sys.uid = 0;
  EXPECT_TRUE(is_admin_user(sys.lookups()));
}

TEST(AdminUser, MembershipByPrimaryOrSupplementaryGroup) {
  struct Case {
    const char* what;
    gid_t gid;
    std::vector<gid_t> supplementary;
    std::map<std::string, std::pair<gid_t, std::size_t>> groups;
    bool admin;
  };
  const std::vector<Case> cases = {
      {"primary wheel, no supplementary groups", 10, {}, {{"wheel", {10, 64}}}, true},
      {"wheel without sudo is still checked", 1000, {4, 10}, {{"wheel", {10, 64}}}, true},
      {"supplementary sudo", 1000, {27}, {{"sudo", {27, 64}}, {"wheel", {10, 64}}}, true},
      {"in neither group, both exist", 1000, {4, 24}, {{"sudo", {27, 64}}, {"wheel", {10, 64}}}, false},
      {"neither group exists", 1000, {27, 10}, {}, false},
      {"a sudo entry too large for the buffer counts as missing", 1000, {27}, {{"sudo", {27, 16385}}}, false},
      {"an entry that just fits is found", 1000, {27}, {{"sudo", {27, 16384}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSystem sys;
    sys.gid = c.gid;
    sys.supplementary = c.supplementary;
    sys.groups = c.groups;
    EXPECT_EQ(is_admin_user(sys.lookups()), c.admin);
  }
}

TEST(AdminUser, AFailedGroupListLeavesThePrimaryGroup) {
  FakeSystem sys;
  sys.gid = 10;
  sys.groups = {{"wheel", {10, 64}}};
  auto q = sys.lookups();
  q.getgroups = [](int size, gid_t*) {
    if (size == 0) return 3;
    errno = EINVAL;
    return -1;
  };
  EXPECT_TRUE(is_admin_user(q));
  sys.gid = 1000;
  EXPECT_FALSE(is_admin_user(q));
}

}  // namespace
}  // namespace pontra::platform
