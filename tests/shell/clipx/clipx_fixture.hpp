#pragma once

// The clipboard commands over the real command table, with a home folder of their own whose user-dirs.dirs names
// a downloads folder, so received offers land in the test's folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "../commands/command_fixture.hpp"
#include "engine/protocol/blob.hpp"
#include "shell/core/clipx_state.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

class ClipxTest : public CommandTest {
 protected:
  ClipxTest() {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    if (const char* c = std::getenv("XDG_CONFIG_HOME")) saved_config_ = c;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    std::filesystem::create_directories(home_ / ".config");
    put(home_ / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  }
  ~ClipxTest() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    if (saved_config_) ::setenv("XDG_CONFIG_HOME", saved_config_->c_str(), 1);
  }

  clipx::ClipX& clip() { return app_->clipx(); }
  std::filesystem::path base() const { return home_ / "Downloads/Pontra"; }
  std::filesystem::path files() const { return files_.path(); }

  // One chunk; a header is left out when nothing.
  std::string chunk(std::string body, std::optional<std::string> id, std::optional<std::string> i) {
    ui::Invocation inv;
    inv.window = "viewer-1";
    inv.command = "clipx_recv_chunk";
    inv.args = json::Value::object();
    inv.raw = true;
    if (id) inv.headers.emplace_back("x-id", *id);
    if (i) inv.headers.emplace_back("x-i", *i);
    inv.body = std::move(body);
    return call_in(table_, std::move(inv));
  }

  static std::string sha_of(std::string_view bytes) {
    return session::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  TempDir home_;
  TempDir files_;
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_config_;
};

}  // namespace pontra::test
