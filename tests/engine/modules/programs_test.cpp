// The programs module against Debian's dpkg-query, and stub package queries on PATH.

#include "engine/modules/programs.hpp"

#include <gtest/gtest.h>

#include "engine/util/run_program.hpp"
#include "module_fixture.hpp"

namespace pontra::modules {
namespace {

TEST(Programs, DebiansQueryListsDpkgWithItsSizeInBytes) {
  util::RunSpec spec;
  spec.argv = {"dpkg-query", "-W", "-f", "${Installed-Size}", "dpkg"};
  spec.deadline = std::chrono::seconds(20);
  const auto kib = util::run_program(spec);
  ASSERT_TRUE(kib && kib->exited_zero());

  test::ModuleRun run;
  const auto r = programs_list(run.ctx);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r->find("verdict"), json::Value("ok"));
  const json::Value* dpkg = nullptr;
  for (const auto& it : *r->find("items")->if_array()) {
    if (*it.find("name") == json::Value("dpkg")) dpkg = &it;
  }
  ASSERT_NE(dpkg, nullptr);
  EXPECT_EQ(dpkg->find("size")->as_u64(), std::stoull(kib->out) * 1024);
  EXPECT_TRUE(dpkg->find("version")->is_string());
}

TEST(Programs, ABlankDebianQueryFallsBackToRpm) {
  test::StubPath stubs;
  stubs.add("dpkg-query", "printf ' \\n\\t\\n'");
  stubs.add("rpm",
            "[ \"$1 $2\" = '-qa --qf' ] && printf 'zsh\\t5.9-1\\t2048\\t(none)\\nBash\\t5.2-3\\t10\\tVendor\\n'");
  test::ModuleRun run;
  const auto r = programs_list(run.ctx);
  ASSERT_TRUE(r) << r.error().message;
  const auto& items = *r->find("items")->if_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[0].find("name"), json::Value("Bash"));
  EXPECT_EQ(*items[1].find("size"), json::Value(2048u));
  EXPECT_EQ(*items[1].find("version"), json::Value("5.9-1"));
  EXPECT_TRUE(items[1].find("publisher")->is_null());

  stubs.add("rpm", "echo");
  const auto none = programs_list(run.ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "unsupported");
}

}  // namespace
}  // namespace pontra::modules
