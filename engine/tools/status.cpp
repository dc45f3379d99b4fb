#include "engine/tools/status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "engine/util/overloaded.hpp"

namespace pontra::tools {
namespace {

// A spec.json is a few hundred bytes; anything this large is not one.
constexpr std::size_t kSpecLimit = 1024 * 1024;


}  // namespace

Result<Spec> parse_spec(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(std::move(v).error());
  Spec s;
  json::Record rec(*v, "Spec");
  rec.field("id", s.id, json::required)
      .field("version", s.version, json::required)
      .field("src", s.src, json::required)
      .field("sha256", s.sha256, json::required)
      .field("out", s.out, json::required)
      .field("state", s.state, json::required)
      .field("parent", s.parent, json::required);
  return rec.finish(std::move(s));
}

std::string tool_status_json(const ToolStatus& st) {
  json::Writer w;
  w.begin_object();
  std::visit(util::Overloaded{[&](const status::Running& r) {
                        w.member("t", "running").member("pid", r.pid).member("signer", r.signer);
                      },
                      [&](const status::Done& d) {
                        w.member("t", "done")
                            .member("exit_code", d.exit_code)
                            .member("stopped", d.stopped)
                            .member("reports", d.reports)
                            .member("left", d.left);
                      },
                      [&](const status::Error& e) { w.member("t", "error").member("code", e.code); },
                      [&](const status::Closing&) { w.member("t", "closing"); }},
             st);
  w.end_object();
  return std::move(w).take();
}

void append_tool_status(const std::filesystem::path& dir, const ToolStatus& status) {
  const std::string line = tool_status_json(status) + "\n";
  const std::filesystem::path file = dir / "status.jsonl";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

int tool_runner_main(const std::filesystem::path& dir) {
  const auto text = util::read_file_bounded(dir / "spec.json", kSpecLimit);
  if (!text) return 2;
  if (!parse_spec(*text)) return 2;
  append_tool_status(dir, status::Error{"tool_unavailable"});
  return 2;
}

}  // namespace pontra::tools
