#include "shell/ui/dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <utility>

#include "shell/ui/main_thread.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::ui {
namespace {

using Paths = std::vector<std::filesystem::path>;

struct Pending {
  GtkFileChooserNative* chooser = nullptr;
  std::promise<std::optional<Paths>> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<Paths> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    Paths paths;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      if (char* path = g_file_get_path(G_FILE(f->data))) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
    picked = std::move(paths);
  }
  pending->answer.set_value(std::move(picked));
  g_object_unref(pending->chooser);
  delete pending;
}

class NativeFileDialogs final : public FileDialogs {
 public:
  explicit NativeFileDialogs(Shell& shell) : shell_(shell) {}

  std::optional<Paths> pick_files() override { return run(GTK_FILE_CHOOSER_ACTION_OPEN, SaveRequest{}); }

  std::optional<std::filesystem::path> pick_save_path(const SaveRequest& request) override {
    std::optional<Paths> picked = run(GTK_FILE_CHOOSER_ACTION_SAVE, request);
    if (!picked || picked->empty()) return std::nullopt;
    return picked->front();
  }

  std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) override {
    std::optional<Paths> picked = run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, SaveRequest{}, start);
    if (!picked || picked->empty()) return std::nullopt;
    return picked->front();
  }

 private:
  std::optional<Paths> run(GtkFileChooserAction action, SaveRequest request, std::filesystem::path start = {}) {
    if (is_main_thread()) return std::nullopt;
    auto* pending = new Pending;
    std::future<std::optional<Paths>> answer = pending->answer.get_future();
    Shell* shell = &shell_;
    post_to_main([shell, pending, action, request = std::move(request), start = std::move(start)] {
      GtkWindow* parent = shell->gtk_window("main");
      pending->chooser = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->chooser);
      if (action == GTK_FILE_CHOOSER_ACTION_OPEN) {
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
      } else if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
      } else {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
      }
      for (const FileFilter& f : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      }
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->chooser), parent != nullptr);
      g_signal_connect(pending->chooser, "response", G_CALLBACK(on_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->chooser));
    });
    return answer.get();
  }

  Shell& shell_;
};

std::mutex g_dialogs_mu;
std::unique_ptr<FileDialogs> g_dialogs;

}  // namespace

std::unique_ptr<FileDialogs> native_file_dialogs(Shell& shell) { return std::make_unique<NativeFileDialogs>(shell); }

FileDialogs* file_dialogs() {
  std::lock_guard lock(g_dialogs_mu);
  return g_dialogs.get();
}

void set_file_dialogs(std::unique_ptr<FileDialogs> dialogs) {
  std::lock_guard lock(g_dialogs_mu);
  g_dialogs = std::move(dialogs);
}

std::optional<std::filesystem::path> pick_save_path(const SaveFilter& filter, std::string default_name) {
  FileDialogs* dialogs = file_dialogs();
  if (!dialogs) return std::nullopt;
  SaveRequest request{std::move(default_name), {FileFilter{std::string(filter.name), {std::string(filter.extension)}}}};
  return dialogs->pick_save_path(request);
}

SaveRequest problem_save_request(std::string suggested_name) {
  return SaveRequest{std::move(suggested_name), {FileFilter{"gzip", {"gz"}}}};
}

SaveRequest recovery_key_save_request(std::string suggested_name) {
  return SaveRequest{std::move(suggested_name), {FileFilter{"TXT", {"txt"}}}};
}

}  // namespace pontra::ui
