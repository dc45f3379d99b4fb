#include "shell/ui/dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "shell/ui/shell_fixture.hpp"
#include "support/open_chooser.hpp"
#include "support/temp_dir.hpp"

namespace pontra::ui {
namespace {

using namespace std::chrono_literals;
using test::open_chooser;

class FileDialogsTest : public test::ShellTest {};

TEST_F(FileDialogsTest, TheSaveDialogOpensOverTheMainWindowAndClosingItAnswersNone) {
  WindowSetup main;
  main.label = "main";
  ASSERT_TRUE(shell_->create_window(main));
  auto dialogs = native_file_dialogs(*shell_);

  std::atomic<bool> answered{false};
  std::optional<std::filesystem::path> picked = std::filesystem::path("unset");
  std::thread job([&] {
    picked = dialogs->pick_save_path(problem_save_request("raport.gz"));
    answered = true;
  });
  GtkWindow* chooser = nullptr;
  EXPECT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }, 20s));
  if (chooser) {
    EXPECT_EQ(gtk_window_get_transient_for(chooser), shell_->gtk_window("main"));
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(name, "raport.gz");
    g_free(name);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "gzip");
    gtk_window_close(chooser);
  }
  EXPECT_TRUE(pump_until([&] { return answered.load(); }, 20s));
  job.join();
  EXPECT_EQ(picked, std::nullopt);
}

TEST_F(FileDialogsTest, TheFolderDialogOpensAtTheStartFolderAndAnswersTheChosenFolder) {
  WindowSetup main;
  main.label = "main";
  ASSERT_TRUE(shell_->create_window(main));
  auto dialogs = native_file_dialogs(*shell_);
  test::TempDir start;

  std::atomic<bool> answered{false};
  std::optional<std::filesystem::path> picked;
  std::thread job([&] {
    picked = dialogs->pick_folder(start.path());
    answered = true;
  });
  GtkWindow* chooser = nullptr;
  EXPECT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }, 20s));
  if (chooser) {
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(pump_until(
        [&] {
          gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
          const bool there = current && std::filesystem::path(current) == start.path();
          g_free(current);
          return there;
        },
        20s));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  }
  EXPECT_TRUE(pump_until([&] { return answered.load(); }, 20s));
  job.join();
  EXPECT_EQ(picked, start.path());
}

}  // namespace
}  // namespace pontra::ui
