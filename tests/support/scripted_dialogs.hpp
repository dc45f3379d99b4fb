#pragma once

// File dialogs that answer scripted choices (none: cancelled) and record the save requests they were asked.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/ui/dialogs.hpp"

namespace pontra::test {

class ScriptedDialogs final : public ui::FileDialogs {
 public:
  struct Answers {
    std::optional<std::filesystem::path> save;
    std::optional<std::vector<std::filesystem::path>> files;
    std::optional<std::filesystem::path> folder;
  };

  explicit ScriptedDialogs(Answers answers) : answers_(std::move(answers)) {}

  std::optional<std::vector<std::filesystem::path>> pick_files() override { return answers_.files; }
  std::optional<std::filesystem::path> pick_save_path(const ui::SaveRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return answers_.save;
  }
  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path&) override { return answers_.folder; }

  std::vector<ui::SaveRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Installs dialogs as the process's dialogs, answering a save with `save` or a pick of files with `files`; they
  // stay until the next install.
  static ScriptedDialogs* install(std::optional<std::filesystem::path> save) {
    Answers answers;
    answers.save = std::move(save);
    return install(std::move(answers));
  }
  static ScriptedDialogs* install_files(std::optional<std::vector<std::filesystem::path>> files) {
    Answers answers;
    answers.files = std::move(files);
    return install(std::move(answers));
  }
  static ScriptedDialogs* install(Answers answers) {
    auto owned = std::make_unique<ScriptedDialogs>(std::move(answers));
    ScriptedDialogs* raw = owned.get();
    ui::set_file_dialogs(std::move(owned));
    return raw;
  }

 private:
  Answers answers_;
  std::mutex mu_;
  std::vector<ui::SaveRequest> requests_;
};

}  // namespace pontra::test
