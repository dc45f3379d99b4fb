#pragma once

// The system overview: operating system, processor, memory, disks, temperatures, the firmware's machine identity,
// the drives the block-device lister reports and the H.264 library's status, as one JSON object whose keys are
// written in sorted order. Nothing fails: a value that cannot be read is null, a list that cannot be read empty.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/util/json_value.hpp"

namespace pontra::diag {

struct OverviewEnv {
  std::filesystem::path root = "/";  // where /proc, /sys and /etc are read
  std::chrono::milliseconds cpu_interval{200};
  std::chrono::milliseconds lsblk_limit{10'000};
  // Runs between the two processor readings, after the interval's wait.
  std::function<void()> between;
};

json::Value diag_report(const OverviewEnv& env = {});

// The "hw" object.
json::Value machine_info(const OverviewEnv& env = {});
// A file of /sys/class/dmi/id, trimmed; none when missing or empty.
std::optional<std::string> read_dmi_field(const std::filesystem::path& root, const std::string& name);
// The PRETTY_NAME of an os-release text, its double quotes trimmed.
std::optional<std::string> pretty_name(const std::string& os_release);
// One element of the lister's "blockdevices": a drive record for a whole disk, none otherwise.
std::optional<json::Value> lsblk_disk_record(const json::Value& device);

}  // namespace pontra::diag
