#include "e2e/steps.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>

#include "e2e/session_pair.hpp"
#include "support/tool_output.hpp"
#include "support/xclip.hpp"

extern char** environ;

namespace pontra::test {

using namespace std::chrono_literals;

std::unique_ptr<Child> start_named_busy(const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path program = dir / name;
  std::filesystem::copy_file("/usr/bin/yes", program);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return nullptr;
  return std::make_unique<Child>(pid);
}

std::string own_process_name(const std::string& stem) { return fmt::format("{}{:x}", stem, ::getpid()); }

std::optional<util::ChildProcess> copy_on(const std::string& display, const std::filesystem::path& file,
                                          const std::string& text, const std::string& target) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  return xclip_own(file, target, display);
}

std::string open_folder_script(const std::string& side, const std::string& path) {
  return "const side = " + quoted(side) + ", want = " + quoted(path) + R"JS(;
    if (!document.querySelector("aside.files")) {
      document.querySelector("header.toolbar button[data-role=files]").click();
      return false;
    }
    const pane = document.querySelector(`section.pane[data-side=${side}]`);
    const at = pane?.querySelector("header .path")?.title ?? null;
    if (at === want) return true;
    const rows = [...(pane?.querySelectorAll("li.dir") || [])];
    // The listed folder that is the wanted one or lies on the way to it.
    const step = rows.filter((li) => want === li.dataset.path || want.startsWith(li.dataset.path.replace(/\/$/, "") + "/"))
      .sort((a, b) => b.dataset.path.length - a.dataset.path.length)[0];
    step?.querySelector("button.name")?.click();
    return false;)JS";
}

std::string copy_script(const std::string& side, const std::string& path) {
  return "const b = [...document.querySelectorAll(`section.pane[data-side=" + side +
         R"JS(] li.file`)].find((li) => li.dataset.path === )JS" + quoted(path) + R"JS()?.querySelector("button.copy");
    if (!b || b.disabled) return false;
    b.click();
    return true;)JS";
}

void open_tab(Instance& app, const std::string& name, const std::string& ready) {
  ASSERT_TRUE(app.eval("main", "document.getElementById(" + quoted("nav-" + name) + ").click(); return true;"));
  ASSERT_TRUE(app.wait_true("main", "return !!document.querySelector(" + quoted(ready) + ");", 30s))
      << page_text(app, "main");
}

std::string newest_history(Instance& app) {
  open_tab(app, "history", "#hist-list li button.open");
  EXPECT_TRUE(app.eval("main", "document.querySelector('#hist-list li button.open').click(); return true;"));
  EXPECT_TRUE(app.wait_true("main", "return document.querySelectorAll('#hist-entries li').length > 0;", 30s))
      << page_text(app, "main");
  const auto text = app.eval("main",
                             "return document.querySelector('#hist-list li .who').textContent + ': ' +"
                             " document.getElementById('hist-entries').innerText;");
  const auto s = text ? text->as_string() : std::nullopt;
  return s ? std::string(*s) : std::string();
}

std::optional<std::string> pdf_text(const std::filesystem::path& pdf) {
  return tool_output({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"});
}

}  // namespace pontra::test
