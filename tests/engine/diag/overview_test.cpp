#include "engine/diag/overview.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/util/json.hpp"
#include "support/temp_dir.hpp"

namespace pontra::diag {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A made-up root and a stand-in "lsblk" first on PATH.
class Overview : public ::testing::Test {
 protected:
  Overview() {
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    env.root = root.path();
    env.cpu_interval = 10ms;
    env.lsblk_limit = 10'000ms;
    // Two readings of 1,000 jiffies apart: 123.4 busy ones give 12.34 percent, 123.6 would give 12.36.
    put(root / "proc/stat", "cpu  1000 0 0 9000 0 0 0 0 0 0\n");
    put(root / "proc/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/sda1 /srv\\040bind ext4 rw 0 0\nproc /proc proc rw 0 0\n");
    fs::create_directories(root / "srv bind");
    put(root / "sys/block/sda/queue/rotational", "0\n");
    put(root / "sys/block/sda/removable", "0\n");
    put(root / "sys/class/hwmon/hwmon0/name", "coretemp\n");
    put(root / "sys/class/hwmon/hwmon0/temp1_input", "45250\n");
    put(root / "sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
    put(root / "sys/class/hwmon/hwmon0/temp2_input", "0\n");
    put(root / "sys/class/dmi/id/sys_vendor", "  Maker  \n");
    put(root / "sys/class/dmi/id/product_name", "\n");
    put(root / "etc/os-release", "NAME=\"Distro\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Distro 12 [x]\"\n");
    lsblk(
        R"(echo '{"blockdevices":[{"model":"Disk A","size":500,"rota":true,"tran":"sata","type":"disk"},)"
        R"({"model":"Disk B","size":256,"rota":"0","tran":null,"type":"disk"},{"model":null,"size":1,"rota":"1","type":"rom"},)"
        R"({"size":2,"type":"loop"},{"size":3,"rota":"1","type":"disk"}]}')");
  }
  ~Overview() override { ::setenv("PATH", old_path.c_str(), 1); }

  void lsblk(const std::string& body) {
    const auto p = bin / "lsblk";
    put(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }

  test::TempDir root;
  test::TempDir bin;
  std::string old_path;
  OverviewEnv env;
};

TEST_F(Overview, ReportFromAMadeUpRoot) {
  const json::Value r = diag_report(env);
  const std::string text = json::write(r);
  // Keys in byte order, at the top and inside.
  std::size_t at = 0;
  for (const char* key : {"battery", "cpu", "disks", "errors", "hw", "memory", "openh264", "os", "smart", "temps", "ts",
                          "uptime_s", "v"}) {
    const auto found = text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(text.rfind(R"("v":1})"), text.size() - 6);
  EXPECT_NE(text.find(R"("os":{"arch":)"), std::string::npos) << text;

  const auto& disks = *r.find("disks")->if_array();
  ASSERT_EQ(disks.size(), 1u) << "the bind mount is the same disk";
  EXPECT_NE(
      json::write(disks[0]).find(R"("kind":"ssd","mount":"/","name":"/dev/sda1","removable":false,"system":true)"),
      std::string::npos)
      << json::write(disks[0]);
  const auto& temps = *r.find("temps")->if_array();
  ASSERT_EQ(temps.size(), 1u) << "a reading of 0 is left out";
  EXPECT_EQ(json::write(temps[0]), R"({"c":45.3,"label":"Package id 0"})");
  EXPECT_EQ(json::write(*r.find("os")->find("name")), R"("Distro")");
  EXPECT_EQ(json::write(*r.find("os")->find("version")), R"("12")");

  const auto& hw = *r.find("hw");
  EXPECT_EQ(json::write(*hw.find("make")), R"("Maker")");
  EXPECT_TRUE(hw.find("model")->is_null()) << "empty after trimming";
  EXPECT_TRUE(hw.find("bios")->find("vendor") == nullptr);
  EXPECT_TRUE(hw.find("bios")->find("make")->is_null());
  EXPECT_EQ(json::write(*hw.find("os")), R"({"name":"Distro 12 [x]"})");
  EXPECT_EQ(
      json::write(*hw.find("drives")),
      R"([{"bus":"sata","media":"HDD","model":"Disk A","size":500},)"
      R"({"bus":null,"media":"SSD","model":"Disk B","size":256},{"bus":null,"media":"HDD","model":null,"size":3}])");
}

TEST_F(Overview, UsageRoundsToOneDecimal) {
  for (const auto& [busy, want] : {std::pair{1234, "12.3"}, std::pair{1236, "12.4"}}) {
    put(root / "proc/stat", "cpu  0 0 0 0 0 0 0 0\n");
    env.between = [&, busy = busy] {
      put(root / "proc/stat", "cpu  " + std::to_string(busy) + " 0 0 " + std::to_string(10000 - busy) + " 0 0 0 0\n");
    };
    const auto r = diag_report(env);
    EXPECT_EQ(json::write(*r.find("cpu")->find("usage_pct")), want);
  }
}

TEST_F(Overview, ListerThatFailsOrHangsGivesNoDrives) {
  lsblk("echo '{\"blockdevices\":[{\"size\":1,\"type\":\"disk\"}]}'; exit 1");
  EXPECT_EQ(json::write(*machine_info(env).find("drives")), "[]");
  lsblk("echo 'not json'");
  EXPECT_EQ(json::write(*machine_info(env).find("drives")), "[]");
  lsblk("sleep 30");
  env.lsblk_limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(json::write(*machine_info(env).find("drives")), "[]");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(OverviewParts, PrettyNameAndDrives) {
  EXPECT_EQ(pretty_name("A=1\nPRETTY_NAME=\"Quoted One\"\n"), "Quoted One");
  EXPECT_EQ(pretty_name("PRETTY_NAME=Bare Name\r\n"), "Bare Name");
  EXPECT_EQ(pretty_name("  PRETTY_NAME=\"Indented\"\n"), std::nullopt);
  EXPECT_EQ(pretty_name(""), std::nullopt);
  EXPECT_FALSE(lsblk_disk_record(json::Value("disk")));
  EXPECT_FALSE(lsblk_disk_record(*json::parse(R"({"type":"part"})")));
  EXPECT_EQ(json::write(*lsblk_disk_record(*json::parse(R"({"type":"disk","rota":false})"))),
            R"({"bus":null,"media":"SSD","model":null,"size":null})");
}

TEST(OverviewSmoke, ThisMachineGivesAWellFormedReport) {
  const auto r = diag_report();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.find("v")->as_u64(), 1u);
  EXPECT_EQ(json::write(*r.find("os")->find("family")), R"("linux")");
  EXPECT_TRUE(r.find("cpu")->find("threads")->as_u64().value_or(0) >= 1);
  EXPECT_TRUE(r.find("memory")->find("total")->as_u64().value_or(0) > 0);
  EXPECT_TRUE(r.find("hw")->find("drives")->is_array());
  EXPECT_TRUE(json::parse(json::write(r)));
}

}  // namespace
}  // namespace pontra::diag
