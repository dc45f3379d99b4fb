#pragma once

// A module context on a manual clock that records the progress notes, and stub programs on PATH.

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/modules/module.hpp"
#include "engine/util/clock.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

struct ModuleRun {
  ModuleRun() {
    ctx.deadline = clock.now() + std::chrono::hours(1);
    ctx.cancel = cancel;
    ctx.clock = &clock;
    ctx.progress = [this](std::uint8_t p, std::string_view note) { notes.emplace_back(p, std::string(note)); };
  }
  ModuleRun(const ModuleRun&) = delete;
  ModuleRun& operator=(const ModuleRun&) = delete;

  util::ManualClock clock;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::pair<int, std::string>> notes;
  modules::ModuleCtx ctx;
};

// A folder of stub programs that replaces PATH while the object lives.
class StubPath {
 public:
  StubPath() {
    if (const char* p = ::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~StubPath() { ::setenv("PATH", old_.c_str(), 1); }
  StubPath(const StubPath&) = delete;
  StubPath& operator=(const StubPath&) = delete;

  // A /bin/sh script named `name`.
  void add(const std::string& name, const std::string& body) {
    const auto p = dir_ / name;
    put(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
  std::string old_;
};

}  // namespace pontra::test
