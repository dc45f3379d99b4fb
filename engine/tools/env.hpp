#pragma once

// `ToolEnv`: the one interface through which tool runs and the cleanup after them reach the system, and its Linux
// implementation, which holds no state of its own. Linux runs no tools: of its operations the leftover cleanup uses
// `read_file` and `leave_behind`; the others are complete, several answering that the step belongs to another
// system.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/tools/manifest.hpp"
#include "engine/tools/program_start.hpp"
#include "engine/util/result.hpp"

namespace pontra::tools {

template <class T>
using ToolResult = Result<T, std::string>;

enum class SignerKind { developer_id, authenticode };
struct ExpectedSigner {
  SignerKind kind = SignerKind::authenticode;
  std::string details;
};

// Whether a process exists: false for id 0; otherwise signal 0 succeeds, or fails only for lack of permission.
class ProcessWatch {
 public:
  explicit ProcessWatch(std::int32_t pid) : pid_(pid) {}
  std::int32_t pid() const noexcept { return pid_; }
  bool alive() const noexcept;

 private:
  std::int32_t pid_;
};

struct PathTemplate {
  std::string text;
};
// A location some other system can check (a registry key, say); never present on Linux.
struct OtherLocation {
  std::string text;
};
using Location = std::variant<PathTemplate, OtherLocation>;

namespace cleanup {
struct Path {
  std::string path_template;
};
struct RegKey {
  std::string key;
};
struct RegValue {
  std::string key;
  std::string name;
};
struct Service {
  std::string name;
};
struct KeychainItem {
  std::string service;
};
struct PrivacyReset {
  std::string bundle_id;
};
struct DefaultsDomain {
  std::string domain;
};
}  // namespace cleanup
using CleanupAction = std::variant<cleanup::Path, cleanup::RegKey, cleanup::RegValue, cleanup::Service,
                                   cleanup::KeychainItem, cleanup::PrivacyReset, cleanup::DefaultsDomain>;

class ToolEnv {
 public:
  virtual ~ToolEnv() = default;
  virtual ToolResult<std::filesystem::path> run_root() = 0;
  virtual ToolResult<void> create_private_dir(const std::filesystem::path& path) = 0;
  virtual ToolResult<void> check_signer(const std::filesystem::path& exe, const ExpectedSigner& signer) = 0;
  virtual ToolResult<std::filesystem::path> install_payload(PayloadKind kind, const std::string& entry,
                                                            const std::filesystem::path& payload,
                                                            const std::filesystem::path& target) = 0;
  virtual ToolResult<ToolChild> launch_tool(const std::filesystem::path& exe, const std::string& arg,
                                            const std::vector<std::pair<std::string, std::string>>& env) = 0;
  virtual ProcessWatch watch_process(std::int32_t pid) = 0;
  virtual ToolResult<void> create_dir(const std::filesystem::path& path) = 0;
  virtual std::optional<std::string> read_file(const std::filesystem::path& path) = 0;
  virtual ToolResult<ToolDownload> fetch_manifest(const ToolSource& source) = 0;
  virtual std::optional<std::filesystem::path> resolve_path(const std::string& path_template) = 0;
  virtual bool path_present(const Location& location) = 0;
  virtual ToolResult<void> run_cleanup_action(const CleanupAction& action) = 0;
  virtual void leave_behind(const std::filesystem::path& path) = 0;
};

// What the Linux environment fetches manifests with: the tool host, the public key (base64 of a minisign key file)
// and a maker of the HTTP client. Defaults: the built-in host and key and the HTTPS client.
struct LinuxToolEnvConfig {
  std::string tool_host;
  std::string public_key;
  std::function<std::unique_ptr<ToolHttpClient>()> client;
};
LinuxToolEnvConfig default_tool_env_config(std::string app_version);

class LinuxToolEnv final : public ToolEnv {
 public:
  explicit LinuxToolEnv(LinuxToolEnvConfig config = {}) : config_(std::move(config)) {}

  ToolResult<std::filesystem::path> run_root() override;
  ToolResult<void> create_private_dir(const std::filesystem::path& path) override;
  ToolResult<void> check_signer(const std::filesystem::path& exe, const ExpectedSigner& signer) override;
  ToolResult<std::filesystem::path> install_payload(PayloadKind kind, const std::string& entry,
                                                    const std::filesystem::path& payload,
                                                    const std::filesystem::path& target) override;
  ToolResult<ToolChild> launch_tool(const std::filesystem::path& exe, const std::string& arg,
                                    const std::vector<std::pair<std::string, std::string>>& env) override;
  ProcessWatch watch_process(std::int32_t pid) override { return ProcessWatch(pid); }
  ToolResult<void> create_dir(const std::filesystem::path& path) override;
  std::optional<std::string> read_file(const std::filesystem::path& path) override;
  ToolResult<ToolDownload> fetch_manifest(const ToolSource& source) override;
  std::optional<std::filesystem::path> resolve_path(const std::string& path_template) override;
  bool path_present(const Location& location) override;
  ToolResult<void> run_cleanup_action(const CleanupAction& action) override;
  void leave_behind(const std::filesystem::path&) override {}

 private:
  LinuxToolEnvConfig config_;
};

// "~/rest" under `home`, or literal pieces and %NAME% variables joined; the result must be an absolute path.
std::optional<std::filesystem::path> expand_path_template(
    std::string_view path_template, const std::optional<std::filesystem::path>& home,
    const std::function<std::optional<std::string>(const std::string&)>& lookup);

struct RetryOptions {
  unsigned attempts = 10;
  std::chrono::milliseconds wait{300};
  // How to wait between attempts; unset: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The removal of one attempt, for tests that inject failures; unset: the folder tree's removal.
  std::function<std::error_code(const std::filesystem::path&)> remove;
};

// Removes a folder tree (a link itself, never followed), retrying failures; true when the tree is gone.
bool remove_tree_retrying(const std::filesystem::path& path, const RetryOptions& options = {});
// Every path below `folder`, each folder after everything inside it; links never followed.
std::vector<std::filesystem::path> list_tree(const std::filesystem::path& folder);
// Runs `program` with its standard streams on the null device and waits; true for exit status 0.
bool run_quiet(const std::string& program, const std::vector<std::string>& args);

// Archive extraction is capped at 2 GiB of content.
inline constexpr std::uint64_t kZipContentCap = 2'147'483'648ULL;
// Extracts the zip archive at `archive` into `folder`; the folder, or "zip: ..." / the system's error text.
ToolResult<std::filesystem::path> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                              std::uint64_t cap = kZipContentCap);

}  // namespace pontra::tools
