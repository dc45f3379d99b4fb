// The devices module: its lspci-record and lsusb-line readings, its actions, stub listing programs on PATH, and
// the real lspci.

#include "engine/modules/devices.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "module_fixture.hpp"
#include "parse_json.hpp"

namespace pontra::modules {
namespace {

TEST(Devices, LspciRecords) {
  struct Case {
    const char* record;
    std::optional<const char*> item;
  };
  const Case cases[] = {
      {"Slot:\t00:02.0\nClass:\tVGA compatible controller\nVendor:\tIntel Corporation\nDevice:\tUHD Graphics\n"
       "Driver:\ti915\n",
       R"({"id": "pci:00:02.0", "name": "UHD Graphics", "class": "VGA compatible controller",
           "maker": "Intel Corporation", "driver": "i915", "problem": null, "state": "ok", "protected": true,
           "rollback": false})"},
      // SDevice is not Device, a bare word is no field, an empty Device falls back to the slot.
      {"Slot:\t01:00.0\r\nSDevice:\tSub\r\nDevice\r\nDevice:\t \r\nDevice:\tLater\r\n",
       R"({"id": "pci:01:00.0", "name": "01:00.0", "class": "", "maker": null, "driver": null, "problem": null,
           "state": "ok", "protected": true, "rollback": false})"},
      {"Class:\tHost bridge\nDevice:\tNo slot\n", std::nullopt},
      {"Slot:\t\nDevice:\tEmpty slot\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto item = lspci_record(c.record);
    if (!c.item) {
      EXPECT_FALSE(item) << c.record;
    } else {
      ASSERT_TRUE(item) << c.record;
      EXPECT_EQ(*item, test::parse(*c.item)) << c.record;
    }
  }
}

TEST(Devices, LsusbLines) {
  const std::string long_words = std::string(100, 'a') + "   " + std::string(100, 'b');
  struct Case {
    std::string line;
    std::optional<std::string> id;
    std::string name;
  };
  const Case cases[] = {
      {"Bus 001 Device 002: ID 8087:0024 Intel Corp.   Integrated  Rate Matching Hub",
       "usb:Bus 001 Device 002:8087:0024", "Intel Corp. Integrated Rate Matching Hub"},
      {"Bus 002 Device 001: ID 1d6b:0003", "usb:Bus 002 Device 001:1d6b:0003", "1d6b:0003"},
      {"Bus 002 Device 003: ID 1d6b:0002  ", "usb:Bus 002 Device 003:1d6b:0002", "1d6b:0002"},
      {"Bus 003 Device 004: ID 0bda:8153 " + long_words, "usb:Bus 003 Device 004:0bda:8153",
       std::string(100, 'a') + " " + std::string(19, 'b')},
      {"Bus 003 Device 004 ID 0bda:8153 Realtek", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto item = lsusb_line(c.line);
    if (!c.id) {
      EXPECT_FALSE(item) << c.line;
      continue;
    }
    ASSERT_TRUE(item) << c.line;
    EXPECT_EQ(*item->find("id"), json::Value(*c.id)) << c.line;
    EXPECT_EQ(*item->find("name"), json::Value(c.name)) << c.line;
    EXPECT_EQ(*item->find("class"), json::Value("USB"));
    EXPECT_TRUE(item->find("maker")->is_null());
    EXPECT_EQ(item->find("driver"), nullptr);
  }
}

TEST(Devices, Actions) {
  const std::string id_401(401, 'i');
  struct Case {
    const char* action;
    std::string args;
    const char* code;
  };
  const Case cases[] = {
      {"dev_rescan", "7", "unsupported"},
      {"dev_manager", R"({"id": 1})", "unsupported"},
      {"dev_enable", R"({"id": "pci:00:02.0", "name": "GPU"})", "unsupported"},
      {"dev_rollback", R"({"id": "~ !", "name": "x"})", "unsupported"},
      {"dev_disable", R"({"id": ")" + id_401 + R"(", "name": "x"})", "bad_args"},
      {"dev_enable", R"({"id": "a\tb", "name": "x"})", "bad_args"},
      {"dev_enable", R"({"id": "zaż", "name": "x"})", "bad_args"},
      {"dev_enable", R"({"id": "", "name": "x"})", "bad_args"},
      {"dev_enable", R"({"id": "a", "name": ""})", "bad_args"},
      {"dev_enable", R"({"id": "a"})", "bad_args"},
      {"dev_enable", R"(["a"])", "bad_args"},
      {"dev_remove", R"({"id": "a", "name": "x"})", "bad_args"},
  };
  test::ModuleRun run;
  for (const Case& c : cases) {
    const auto r = device_action(c.action, test::parse(c.args), run.ctx);
    ASSERT_FALSE(r) << c.action << " " << c.args;
    EXPECT_EQ(r.error().message, c.code) << c.action << " " << c.args;
  }
}

TEST(Devices, OneProgramMissingAndBothMissing) {
  test::StubPath stubs;
  stubs.add("lsusb",
            "printf 'Bus 001 Device 003: ID 046d:c52b Logitech Receiver\\nBus 001 Device 001: ID 1d6b:0002\\n'");
  test::ModuleRun run;
  const auto usb_only = devices_list(run.ctx);
  ASSERT_TRUE(usb_only) << usb_only.error().message;
  const auto& items = *usb_only->find("items")->if_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[0].find("name"), json::Value("1d6b:0002"));
  EXPECT_EQ(*items[1].find("name"), json::Value("Logitech Receiver"));
  EXPECT_EQ(*usb_only->find("source"), json::Value("lspci"));
  EXPECT_EQ(*usb_only->find("problems"), json::Value(0u));

  stubs.add("lspci",
            "[ \"$*\" = -vmmk ] && printf 'Slot:\\t00:1f.3\\nClass:\\tAudio device\\nDevice:\\tHDA\\n\\n"
            "Slot:\\t00:02.0\\nClass:\\tdisplay\\nDevice:\\tGPU\\n'");
  const auto both = devices_list(run.ctx);
  ASSERT_TRUE(both);
  std::vector<std::string> ids;
  for (const auto& it : *both->find("items")->if_array()) ids.emplace_back(*it.find("id")->as_string());
  // Sorted by lower-cased class, then name: Audio, display, USB.
  EXPECT_EQ(ids, (std::vector<std::string>{"pci:00:1f.3", "pci:00:02.0", "usb:Bus 001 Device 001:1d6b:0002",
                                           "usb:Bus 001 Device 003:046d:c52b"}));

  test::StubPath empty;
  const auto none = devices_list(run.ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "unsupported");
}

TEST(Devices, TheRealLspciListsPciDevices) {
  ASSERT_EQ(::access("/usr/bin/lspci", X_OK), 0);
  if (::access("/sys/bus/pci/devices", F_OK) != 0) GTEST_SKIP() << "no PCI bus visible here";
  test::ModuleRun run;
  const auto r = devices_list(run.ctx);
  ASSERT_TRUE(r) << r.error().message;
  bool pci = false;
  for (const auto& it : *r->find("items")->if_array()) pci = pci || it.find("id")->as_string()->starts_with("pci:");
  EXPECT_TRUE(pci);
}

}  // namespace
}  // namespace pontra::modules
