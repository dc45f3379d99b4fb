#include "shell/problem/saves.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "crypto/encoding.hpp"
#include "engine/log/log.hpp"
#include "engine/report/compose.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"
#include "engine/util/utf8.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"

namespace pontra::problem {
namespace fs = std::filesystem;
namespace {

using commands::Answer;
using commands::Call;
using commands::key;

bool kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The system's description of a failed file operation, without the path: the pages show it as it comes.
Error io_failure(const Error& e) {
  if (e.sys_errno == 0) return e;
  return Error(std::generic_category().message(e.sys_errno), e.sys_errno);
}

Unexpected<Error> errno_failure(int err) { return fail(io_failure(Error("", err))); }

// Why a save failed, as the pages' translation key: the person reads what went wrong in the page's language.
std::string_view save_failure_key(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "err.save_no_space";
    case EROFS:
      return "err.save_read_only";
    case EACCES:
    case EPERM:
      return "err.save_denied";
    case ENOENT:
    case ENOTDIR:
      return "err.save_no_folder";
    case EFBIG:
      return "err.save_too_big";
    default:
      return "err.save_failed";
  }
}

std::string json_string(std::string_view text) { return json::write(json::Value(std::string(text))); }

std::span<const std::uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string problem_file_name(std::string_view name, std::string_view fallback) {
  std::string out;
  for (char c : name) {
    if (out.size() == kFileNameChars) break;
    if (kept(c)) out.push_back(c);
  }
  const std::size_t first = out.find_first_not_of('.');
  if (first == std::string::npos) return std::string(fallback);
  out.erase(out.find_last_not_of('.') + 1);
  out.erase(0, first);
  return out;
}

Result<std::string> build_report_pdf(std::string_view json) { return report::render_report(json); }

Result<void> write_plain_file(const fs::path& path, std::string_view bytes) {
  // The bytes go to a file of their own beside the target, created with the permissions of any file the user makes
  // (0666 under the umask), and are renamed into place once complete: a full disk or a size limit leaves a file of
  // that name as it was, and no temporary file behind.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    std::uint64_t nonce = static_cast<std::uint64_t>(attempt);
    (void)::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK);
    tmp = util::atomic_temp_path(path, ::getpid(), ::gettid(), nonce);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 7)) return errno_failure(errno);
  }
  auto discard = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return errno_failure(err);
  };
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return discard(n < 0 ? errno : EIO);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return discard(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return discard(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(errno);
  return {};
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes,
                                std::function<int(std::string_view step)> fault) {
  util::AtomicWriteOptions options;
  options.own_parent = false;
  options.process_temp = true;
  options.fault = std::move(fault);
  auto written = util::write_file_atomic(path, bytes, options);
  if (!written) return fail(io_failure(written.error()));
  return {};
}

rt::Awaitable<Result<std::optional<fs::path>>> save_flow(app::App& app, SaveSpec spec, std::string bytes) {
  using Outcome = Result<std::optional<fs::path>>;
  const WriteMode mode = spec.mode;
  auto job = [request = std::move(spec.request), mode, bytes = std::move(bytes)]() -> Outcome {
    ui::FileDialogs* dialogs = ui::file_dialogs();
    if (dialogs == nullptr) return std::optional<fs::path>();
    std::optional<fs::path> chosen = dialogs->pick_save_path(request);
    if (!chosen || chosen->empty()) return std::optional<fs::path>();
    auto written =
        mode == WriteMode::private_file ? write_private_file(*chosen, bytes) : write_plain_file(*chosen, bytes);
    if (!written) return fail(std::move(written).error());
    return chosen;
  };
  Outcome out = fail("err.unknown");
  rt::Runtime* runtime = app.runtime();
  if (runtime == nullptr) co_return out;
  try {
    auto work = runtime->spawn_blocking(std::move(job));
    out = co_await std::move(work);
  } catch (const std::exception& e) {
    out = fail(e.what());
  }
  if (out && *out) log::info(spec.log_target, "{}", spec.log_message);
  if (!out) {
    // The log keeps the system's own words; the page gets the reason as a key it says in its language.
    const int err = out.error().sys_errno;
    log::warn(spec.log_target, "{}: {}", spec.fail_message, out.error().message);
    out = fail(Error(std::string(save_failure_key(err)), err));
  }
  co_return out;
}

void register_report_file_commands(commands::Registry& reg) {
  reg.sync("report_pdf", [](Call& c) -> Answer {
    auto p = c.obtain(key<std::string>("json"));
    if (!p) return p.error();
    auto pdf = build_report_pdf(std::get<0>(*p));
    if (!pdf) return Answer(std::move(pdf).error());
    return Answer::json_text(json_string(crypto::base64_padded_encode(byte_span(*pdf))));
  });
  reg.async_task("report_save", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::string>("json"), key<std::string>("name"));
    if (!p) co_return p.error();
    auto& [json, name] = *p;
    auto pdf = build_report_pdf(json);
    if (!pdf) co_return Answer(std::move(pdf).error());
    SaveSpec spec{ui::SaveRequest{std::move(name), {ui::FileFilter{"PDF", {"pdf"}}}}, WriteMode::plain, kLog,
                  "raport PDF zapisany", "raport PDF nie został zapisany"};
    auto flow = save_flow(c.app(), std::move(spec), std::move(*pdf));
    auto saved = co_await std::move(flow);
    if (!saved) co_return Answer(std::move(saved).error());
    co_return Answer::boolean(saved->has_value());
  });
  reg.async_task("screenshot_save", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::string>("png"), key<std::string>("name"));
    if (!p) co_return p.error();
    auto& [png, name] = *p;
    auto decoded = crypto::base64_padded_decode(png);
    if (!decoded) co_return Answer::error(decoded.error());
    static constexpr std::uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47};
    if (decoded->size() < 4 || !std::equal(std::begin(kSignature), std::end(kSignature), decoded->begin())) {
      co_return Answer::error("not png");
    }
    SaveSpec spec{ui::SaveRequest{std::move(name), {ui::FileFilter{"PNG", {"png"}}}}, WriteMode::plain, kLog,
                  "zrzut ekranu zapisany", "zrzut ekranu nie został zapisany"};
    std::string bytes(decoded->begin(), decoded->end());
    auto flow = save_flow(c.app(), std::move(spec), std::move(bytes));
    auto saved = co_await std::move(flow);
    if (!saved) co_return Answer(std::move(saved).error());
    if (!*saved) co_return Answer::null();
    co_return Answer::json_text(json_string(util::utf8_lossy((*saved)->filename().native())));
  });
  reg.async_task("recovery_key_save", [](Call c) -> rt::Awaitable<Answer> {
    auto p = c.obtain(key<std::string>("name"), key<std::string>("content"));
    if (!p) co_return p.error();
    auto& [name, content] = *p;
    SaveSpec spec{ui::recovery_key_save_request(problem_file_name(name, kRecoveryKeyFallback)), WriteMode::private_file,
                  kProblemLog, "plik z kluczem ratunkowym zapisany na dysk",
                  "plik z kluczem ratunkowym nie został zapisany"};
    auto flow = save_flow(c.app(), std::move(spec), std::move(content));
    auto saved = co_await std::move(flow);
    if (!saved) co_return Answer(std::move(saved).error());
    co_return Answer::boolean(saved->has_value());
  });
}

}  // namespace pontra::problem
