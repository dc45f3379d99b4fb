#include "engine/diag/overview.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/capture/openh264_lib.hpp"
#include "engine/modules/proc_table.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/number.hpp"
#include "engine/util/run_program.hpp"
#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::diag {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileLimit = 4 * 1024 * 1024;

fs::path under(const fs::path& root, std::string_view abs) { return root / fs::path(abs).relative_path(); }

std::string read_text(const fs::path& path) { return util::read_file_bounded(path, kFileLimit).value_or(""); }

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

json::Value text_or_null(std::optional<std::string> v) { return v ? json::Value(std::move(*v)) : json::Value(); }

// The value of `KEY=` in a KEY=value file, double quotes trimmed.
std::optional<std::string> entry(const std::string& text, std::string_view key) {
  for (auto line : lines(text)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

json::Value os_object(const fs::path& root) {
  json::Value os = json::Value::object();
  utsname u{};
  const bool have_uname = ::uname(&u) == 0;
  os.add("arch", have_uname && u.machine[0] ? std::string(u.machine) : std::string("x86_64"));
  os.add("family", "linux");
  char host[256] = {};
  os.add("host", ::gethostname(host, sizeof host - 1) == 0 && host[0] ? json::Value(std::string(host)) : json::Value());
  os.add("kernel", have_uname ? json::Value(std::string(u.release)) : json::Value());
  const std::string release = read_text(under(root, "/etc/os-release"));
  const std::string lsb = read_text(under(root, "/etc/lsb-release"));
  auto name = entry(release, "NAME");
  if (!name) name = entry(lsb, "DISTRIB_ID");
  auto version = entry(release, "VERSION_ID");
  if (!version) version = entry(lsb, "DISTRIB_RELEASE");
  os.add("name", text_or_null(std::move(name)));
  os.add("version", text_or_null(std::move(version)));
  return os;
}

// Busy and total jiffies of the first "cpu" line of /proc/stat.
std::optional<std::pair<std::uint64_t, std::uint64_t>> cpu_times(const fs::path& root) {
  const std::string stat = read_text(under(root, "/proc/stat"));
  for (auto line : lines(stat)) {
    if (!line.starts_with("cpu ")) continue;
    std::istringstream in{std::string(line.substr(4))};
    std::vector<std::uint64_t> v;
    std::uint64_t x = 0;
    while (in >> x) v.push_back(x);
    if (v.size() < 4) return std::nullopt;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(v.size(), 8); ++i) total += v[i];
    const std::uint64_t idle = v[3] + (v.size() > 4 ? v[4] : 0);
    return std::pair{total - idle, total};
  }
  return std::nullopt;
}

json::Value rounded(double v) { return std::isfinite(v) ? json::Value(util::round1(v)) : json::Value(); }

json::Value cpu_object(const fs::path& root, double usage) {
  std::optional<std::string> brand;
  std::optional<double> mhz;
  std::uint64_t threads = 0;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  const std::string cpuinfo = read_text(under(root, "/proc/cpuinfo"));
  for (auto line : lines(cpuinfo)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = util::trim(line.substr(0, colon));
    const auto value = util::trim(line.substr(colon + 1));
    if (key == "processor") ++threads;
    if (key == "model name" && !brand) brand = std::string(value);
    if (key == "cpu MHz" && !mhz) {
      try {
        mhz = std::stod(std::string(value));
      } catch (const std::exception&) {
      }
    }
    if (key == "physical id") physical = std::string(value);
    if (key == "core id") cores.emplace(physical, std::string(value));
  }
  json::Value cpu = json::Value::object();
  cpu.add("brand", threads ? text_or_null(std::move(brand)) : json::Value());
  cpu.add("cores", cores.empty() ? json::Value() : json::Value(static_cast<std::uint64_t>(cores.size())));
  cpu.add("freq_mhz", mhz ? json::Value(static_cast<std::uint64_t>(std::llround(*mhz))) : json::Value());
  cpu.add("threads", threads);
  cpu.add("usage_pct", rounded(usage));
  return cpu;
}

// Mount table fields are written with octal escapes for spaces and the like.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The whole disk a partition device belongs to: "sda1" -> "sda", "nvme0n1p2" -> "nvme0n1".
std::string whole_disk(std::string name) {
  const auto digits = name.find_last_not_of("0123456789");
  if (digits == std::string::npos || digits + 1 == name.size()) return name;
  const auto base = name.substr(0, digits + 1);
  if (base.ends_with('p') && base.size() > 1 && std::isdigit(static_cast<unsigned char>(base[base.size() - 2])))
    return base.substr(0, base.size() - 1);
  if (std::isdigit(static_cast<unsigned char>(base.back()))) return name;
  return base;
}

json::Value disks_array(const fs::path& root) {
  json::Value disks = json::Value::array();
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> seen;
  std::map<dev_t, std::pair<std::uint64_t, std::uint64_t>> space_of;
  const std::string mounts = read_text(under(root, "/proc/mounts"));
  for (auto line : lines(mounts)) {
    std::istringstream in{std::string(line)};
    std::string dev, mount, type;
    if (!(in >> dev >> mount >> type) || !dev.starts_with("/dev/")) continue;
    dev = unescape(dev);
    mount = unescape(mount);
    // One reading per file system, so that the copies a bind mount makes carry the same figures.
    struct stat where {};
    if (::stat(under(root, mount).c_str(), &where) != 0) continue;
    auto space = space_of.find(where.st_dev);
    if (space == space_of.end()) {
      struct statvfs st {};
      if (::statvfs(under(root, mount).c_str(), &st) != 0) continue;
      space = space_of
                  .emplace(where.st_dev, std::pair{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                                                   static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize})
                  .first;
    }
    const auto [total, free] = space->second;
    if (!seen.emplace(dev, total, free).second) continue;
    const std::string block = whole_disk(fs::path(dev).filename().string());
    const std::string rot(util::trim(read_text(under(root, "/sys/block/" + block + "/queue/rotational"))));
    const std::string removable(util::trim(read_text(under(root, "/sys/block/" + block + "/removable"))));
    json::Value d = json::Value::object();
    d.add("free", free);
    d.add("fs", util::utf8_lossy(type));
    d.add("kind", rot == "1" ? "hdd" : rot == "0" ? "ssd" : "unknown");
    d.add("mount", util::utf8_lossy(mount));
    d.add("name", util::utf8_lossy(dev));
    d.add("removable", removable == "1");
    d.add("system", mount == "/");
    d.add("total", total);
    disks.push(std::move(d));
  }
  return disks;
}

json::Value temps_array(const fs::path& root) {
  json::Value temps = json::Value::array();
  std::vector<fs::path> inputs;
  std::error_code ec;
  for (const auto& chip : fs::directory_iterator(under(root, "/sys/class/hwmon"), ec)) {
    std::error_code ec2;
    for (const auto& f : fs::directory_iterator(chip.path(), ec2)) {
      const auto name = f.path().filename().string();
      if (name.starts_with("temp") && name.ends_with("_input")) inputs.push_back(f.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& input : inputs) {
    const std::string raw(util::trim(read_text(input)));
    double milli = 0;
    try {
      milli = std::stod(raw);
    } catch (const std::exception&) {
      continue;
    }
    const double c = milli / 1000.0;
    if (!std::isfinite(c) || c <= 0) continue;
    const std::string stem = input.filename().string().substr(0, input.filename().string().size() - 6);
    std::string label(util::trim(read_text(input.parent_path() / (stem + "_label"))));
    if (label.empty()) label = std::string(util::trim(read_text(input.parent_path() / "name"))) + " " + stem;
    json::Value t = json::Value::object();
    t.add("c", rounded(c));
    t.add("label", util::utf8_lossy(label));
    temps.push(std::move(t));
  }
  return temps;
}

json::Value memory_object() {
  const auto mem = modules::read_meminfo();
  const auto get = [&](const char* k) -> std::uint64_t {
    auto it = mem.find(k);
    return it == mem.end() ? 0 : it->second;
  };
  json::Value m = json::Value::object();
  m.add("swap_total", get("SwapTotal"));
  m.add("swap_used", get("SwapTotal") - std::min(get("SwapTotal"), get("SwapFree")));
  m.add("total", get("MemTotal"));
  m.add("used", get("MemTotal") - std::min(get("MemTotal"), get("MemAvailable")));
  return m;
}

}  // namespace

std::optional<std::string> read_dmi_field(const fs::path& root, const std::string& name) {
  auto text = util::read_file_bounded(under(root, "/sys/class/dmi/id") / name, 64 * 1024);
  if (!text) return std::nullopt;
  const auto trimmed = util::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return util::utf8_lossy(trimmed);
}

std::optional<std::string> pretty_name(const std::string& os_release) {
  for (auto line : lines(os_release)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view v = line.substr(12);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<json::Value> lsblk_disk_record(const json::Value& device) {
  if (!device.is_object()) return std::nullopt;
  const auto* type = device.find("type");
  if (!type || type->as_string() != std::optional<std::string_view>("disk")) return std::nullopt;
  const auto copy = [&](const char* key) {
    const auto* v = device.find(key);
    return v ? *v : json::Value();
  };
  const auto* rota = device.find("rota");
  const bool hdd = rota && (rota->as_bool() == std::optional<bool>(true) ||
                            rota->as_string() == std::optional<std::string_view>("1"));
  json::Value r = json::Value::object();
  r.add("bus", copy("tran"));
  r.add("media", hdd ? "HDD" : "SSD");
  r.add("model", copy("model"));
  r.add("size", copy("size"));
  return r;
}

json::Value machine_info(const OverviewEnv& env) {
  json::Value drives = json::Value::array();
  util::RunSpec spec;
  spec.argv = {"lsblk", "-J", "-d", "-b", "-o", "MODEL,SIZE,ROTA,TRAN,TYPE"};
  spec.deadline = env.lsblk_limit;
  spec.poll = std::chrono::milliseconds(50);
  if (auto out = util::run_program(spec); out && out->exited_zero()) {
    if (auto parsed = json::parse(out->out); parsed && parsed->is_object()) {
      if (const auto* list = parsed->find("blockdevices"); list && list->if_array()) {
        for (const auto& d : *list->if_array()) {
          if (auto r = lsblk_disk_record(d)) drives.push(std::move(*r));
        }
      }
    }
  }
  const auto dmi = [&](const char* name) { return text_or_null(read_dmi_field(env.root, name)); };
  json::Value board = json::Value::object();
  board.add("make", dmi("board_vendor"));
  board.add("model", dmi("board_name"));
  json::Value bios = json::Value::object();
  bios.add("date", dmi("bios_date"));
  bios.add("make", dmi("bios_vendor"));
  bios.add("version", dmi("bios_version"));
  json::Value os = json::Value::object();
  auto release = util::read_file_bounded(under(env.root, "/etc/os-release"), kFileLimit);
  os.add("name", release ? text_or_null(pretty_name(*release)) : json::Value());
  json::Value hw = json::Value::object();
  hw.add("bios", std::move(bios));
  hw.add("board", std::move(board));
  hw.add("drives", std::move(drives));
  hw.add("make", dmi("sys_vendor"));
  hw.add("model", dmi("product_name"));
  hw.add("os", std::move(os));
  return hw;
}

json::Value diag_report(const OverviewEnv& env) {
  const auto before = cpu_times(env.root);
  std::this_thread::sleep_for(env.cpu_interval);
  if (env.between) env.between();
  const auto after = cpu_times(env.root);
  double usage = std::nan("");
  if (before && after && after->second > before->second)
    usage =
        100.0 * static_cast<double>(after->first - before->first) / static_cast<double>(after->second - before->second);

  json::Value r = json::Value::object();
  r.add("battery", json::Value());
  r.add("cpu", cpu_object(env.root, usage));
  r.add("disks", disks_array(env.root));
  r.add("errors", json::Value::array());
  r.add("hw", machine_info(env));
  r.add("memory", memory_object());
  r.add("openh264", capture::h264lib_status());
  r.add("os", os_object(env.root));
  r.add("smart", json::Value::array());
  r.add("temps", temps_array(env.root));
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  r.add("ts", since.count() > 0
                  ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count())
                  : std::uint64_t{0});
  r.add("uptime_s", static_cast<std::uint64_t>(modules::uptime_seconds().value_or(0)));
  r.add("v", 1);
  return r;
}

}  // namespace pontra::diag
