#include "shell/app/entry.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace pontra::app {
namespace {

TEST(TestVariables, NameRule) {
  struct Case {
    std::string name;
    bool test_var;
  };
  const Case cases[] = {
      {"KRV_HOST", true}, {"krv_host", true}, {"kRv_x", true},        {"KRV_", true},
      {"KRV", false},     {"KR", false},      {"KRVX_", false},       {"XKRV_A", false},
      {"", false},        {"KRV-A", false},   {"KRV_\xff\xfe", true}, {"\xffKRV_", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_test_env_var(c.name), c.test_var) << c.name;
}

TEST(TestVariables, RemovedInEnvironmentOrderAndOnlyThose) {
  setenv("KRV_FIRST_T", "1", 1);
  setenv("krv_second_t", "2", 1);
  setenv("KRV", "stays", 1);
  const auto removed = remove_test_env_vars();
  EXPECT_EQ(getenv("KRV_FIRST_T"), nullptr);
  EXPECT_EQ(getenv("krv_second_t"), nullptr);
  ASSERT_NE(getenv("KRV"), nullptr);
  EXPECT_STREQ(getenv("KRV"), "stays");
  const auto first = std::find(removed.begin(), removed.end(), "KRV_FIRST_T");
  const auto second = std::find(removed.begin(), removed.end(), "krv_second_t");
  ASSERT_NE(first, removed.end());
  ASSERT_NE(second, removed.end());
  EXPECT_LT(first, second);
  EXPECT_TRUE(remove_test_env_vars().empty());
  unsetenv("KRV");
}

TEST(Environment, SetOnlyWhenUnset) {
  test::TempDir dir;
  const auto marker = dir / "nvidia";
  struct Case {
    const char* gdk;  // nullptr: unset
    const char* dmabuf;
    bool marker;
    const char* display;  // the session's X and Wayland displays; nullptr: unset
    const char* wayland;
    const char* want_gdk;
    const char* want_dmabuf;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, ":0", nullptr, "x11", nullptr},
      {nullptr, nullptr, false, ":0", "wayland-0", "x11", nullptr},  // XWayland
      {nullptr, nullptr, false, nullptr, "wayland-0", "wayland", nullptr},
      {nullptr, nullptr, false, "", "wayland-1", "wayland", nullptr},
      {nullptr, nullptr, false, nullptr, "", "x11", nullptr},
      {nullptr, nullptr, false, nullptr, nullptr, "x11", nullptr},
      {"", nullptr, false, nullptr, "wayland-0", "", nullptr},
      {"x11", nullptr, false, nullptr, "wayland-0", "x11", nullptr},
      {"wayland", nullptr, true, ":0", nullptr, "wayland", "1"},
      {nullptr, "0", true, ":0", nullptr, "x11", "0"},
      {nullptr, "", true, ":0", nullptr, "x11", ""},
  };
  const std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  const std::string wayland = getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY") : "";
  for (const Case& c : cases) {
    std::filesystem::remove(marker);
    if (c.marker) std::ofstream(marker) << "";
    c.gdk ? setenv("GDK_BACKEND", c.gdk, 1) : unsetenv("GDK_BACKEND");
    c.dmabuf ? setenv("WEBKIT_DISABLE_DMABUF_RENDERER", c.dmabuf, 1) : unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
    c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
    prepare_environment(marker);
    const char* gdk = getenv("GDK_BACKEND");
    const char* dmabuf = getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ASSERT_NE(gdk, nullptr);
    EXPECT_STREQ(gdk, c.want_gdk) << "DISPLAY " << (c.display ? c.display : "unset") << ", WAYLAND_DISPLAY "
                                  << (c.wayland ? c.wayland : "unset");
    if (c.want_dmabuf) {
      ASSERT_NE(dmabuf, nullptr);
      EXPECT_STREQ(dmabuf, c.want_dmabuf);
    } else {
      EXPECT_EQ(dmabuf, nullptr);
    }
  }
  unsetenv("GDK_BACKEND");
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  display.empty() ? unsetenv("DISPLAY") : setenv("DISPLAY", display.c_str(), 1);
  wayland.empty() ? unsetenv("WAYLAND_DISPLAY") : setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
}

TEST(ToolRunner, FirstOccurrenceDecides) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(tool_runner_exit(Args{"pontra"}), std::nullopt);
  EXPECT_EQ(tool_runner_exit(Args{"pontra", "--background"}), std::nullopt);
  EXPECT_EQ(tool_runner_exit(Args{"pontra", "--tool-runner"}), 2);
  EXPECT_EQ(tool_runner_exit(Args{"--tool-runner"}), 2) << "the program path counts as well";
  EXPECT_EQ(tool_runner_exit(Args{"--tool-runner", "/dir"}), 2);
  EXPECT_EQ(tool_runner_exit(Args{"pontra", "--tool-runner", "/dir", "--tool-runner"}), 2);
}

}  // namespace
}  // namespace pontra::app
