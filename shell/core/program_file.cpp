#include "shell/core/program_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace pontra::app {
namespace {

std::optional<std::filesystem::path> read_program_file() {
  if (const char* image = std::getenv("APPIMAGE"); image && *image == '/') return std::filesystem::path(image);
  std::error_code ec;
  // A file already replaced reads as "<path> (deleted)", which is no path to start.
  std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::once_flag g_once;
std::optional<std::filesystem::path> g_program;

}  // namespace

void remember_program_file() {
  std::call_once(g_once, [] { g_program = read_program_file(); });
}

std::optional<std::filesystem::path> program_file() {
  remember_program_file();
  return g_program;
}

std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(program.string());
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

std::optional<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (raw.empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

}  // namespace pontra::app
