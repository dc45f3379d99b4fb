#pragma once

// The file-manager commands over the real command table, with a destination folder apart from the data folder
// (which the protection tests refuse) and helpers for driving a download.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../commands/command_fixture.hpp"
#include "engine/protocol/blob.hpp"
#include "shell/core/fmx_state.hpp"
#include "support/temp_dir.hpp"

namespace pontra::test {

class FmxTest : public CommandTest {
 protected:
  fmx::FmX& fmx() { return app_->fmx(); }
  transfer::FmContext ctx() { return fmx::fmx_context(fmx(), dir_.path()); }
  std::filesystem::path dest() const { return dest_.path(); }

  // One chunk with its receive id in "x-id" (nothing: no header).
  std::string chunk(std::string body, std::optional<std::string> id) {
    ui::Invocation inv;
    inv.window = "viewer-1";
    inv.command = "fmx_recv_chunk";
    inv.args = json::Value::object();
    inv.raw = true;
    if (id) inv.headers.emplace_back("x-id", *id);
    inv.body = std::move(body);
    return call_in(table_, std::move(inv));
  }

  static std::string sha_of(std::string_view bytes) {
    return session::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // `n` bytes of a pattern that differs from byte to byte and from one call to the next.
  static std::string pattern(std::size_t n, unsigned seed = 1) {
    std::string out(n, '\0');
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }

  TempDir dest_;
};

}  // namespace pontra::test
