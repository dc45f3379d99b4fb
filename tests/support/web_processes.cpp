#include "support/web_processes.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace pontra::test {

std::vector<WebProcess> web_processes(pid_t parent) {
  std::vector<WebProcess> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
    // The name is cut to 15 bytes by the kernel.
    if (!stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long long ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || state == 'Z' || state == 'X') continue;
    // Fields after the parent up to the start time (the 22nd field of the whole line).
    std::string skip;
    for (int i = 5; i < 22 && rest >> skip; ++i) {
    }
    unsigned long long started = 0;
    rest >> started;
    out.push_back({static_cast<pid_t>(std::stoll(name)), started});
  }
  std::sort(out.begin(), out.end(), [](const WebProcess& a, const WebProcess& b) { return a.started < b.started; });
  return out;
}

bool web_process_alive(pid_t parent, pid_t pid) {
  const auto all = web_processes(parent);
  return std::any_of(all.begin(), all.end(), [&](const WebProcess& p) { return p.pid == pid; });
}

}  // namespace pontra::test
