#pragma once

// The receiving side of one session: the clipboard state over memory channels, a private temporary folder for the
// staging folders, a destination folder behind each named place, volumes with room to spare, and the viewer's
// side of "clip-bin" (offers, blobs, pieces and ends).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clip_fixture.hpp"
#include "engine/protocol/blob.hpp"
#include "engine/transfer/receive.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace pontra::transfer::test {

namespace fs = std::filesystem;

using RecvBytes = std::vector<std::uint8_t>;

inline RecvBytes recv_pattern(std::size_t n, unsigned seed = 1) {
  RecvBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 257);
  return b;
}

inline session::FileEntry recv_file(std::uint32_t i, std::string path, std::uint64_t size) {
  return session::FileEntry{i, std::move(path), size, false};
}
inline session::FileEntry recv_dir(std::uint32_t i, std::string path) {
  return session::FileEntry{i, std::move(path), 0, true};
}

struct RecvFixture : ClipFixture {
  RecvFixture() {
    root = fs::canonical(dir.path());
    perm->set(session::Perm{.clipboard = true, .files = true});
    clip_policy_set(*clip, ClipPolicy{true, true});
    env.pool = &runtime.blocking();
    env.tmp = root / "tmp";
    fs::create_directories(*env.tmp);
    room(std::uint64_t{1} << 50);
    for (const char* place : {"desktop", "downloads", "documents"}) {
      platform->places[place] = root / "home" / place;
      fs::create_directories(root / "home" / place);
    }
  }
  ~RecvFixture() { stop_reader(); }

  // Every volume has `bytes` available.
  void room(std::uint64_t bytes) {
    env.fm.mounts = std::vector<MountEntry>{MountEntry{"/", [bytes] { return std::optional<std::uint64_t>(bytes); }}};
  }

  fs::path staging(std::uint32_t offer) {
    auto p = clip_temp_dir_in(*env.tmp, clip->session, offer);
    EXPECT_TRUE(p);
    return p ? *p : fs::path();
  }
  fs::path place(const std::string& name) { return root / "home" / name; }

  void offer(std::uint32_t id, std::vector<session::FileEntry> files, std::optional<std::string> dest = {}) {
    run(clip_offer_receive(clip, env, id, std::move(dest), std::move(files)));
  }

  // The reader of "clip-bin" runs until stop_reader(), which closes the channel and waits until every message sent
  // before has been handled.
  void start_reader() { reader = runtime.spawn(clip_bin_receive_task(clip, env, bin)); }
  void stop_reader() {
    if (!reader) return;
    bin->viewer_close();
    EXPECT_TRUE(reader->wait_for(std::chrono::seconds(30)).has_value());
    reader.reset();
  }

  void header(std::uint32_t id, std::string kind, std::uint64_t size, std::optional<std::uint32_t> offer_id = {},
              std::optional<std::uint32_t> item = {}) {
    session::BinMsg m(session::bin_msg::Blob{id, std::move(kind), size, offer_id, item, std::nullopt});
    ASSERT_TRUE(bin->viewer_send(session::blob_header_json(m)));
  }
  void pieces(const RecvBytes& bytes, std::size_t piece = 8192) {
    for (std::size_t off = 0; off < bytes.size(); off += piece) {
      const auto end = std::min(bytes.size(), off + piece);
      ASSERT_TRUE(bin->viewer_send_binary(RecvBytes(bytes.begin() + off, bytes.begin() + end)));
    }
  }
  void end(std::uint32_t id, std::string digest) {
    session::BinMsg m(session::bin_msg::BlobEnd{id, std::move(digest)});
    ASSERT_TRUE(bin->viewer_send(session::blob_header_json(m)));
  }
  // A whole blob with its right digest.
  void blob(std::uint32_t id, std::string kind, const RecvBytes& bytes, std::optional<std::uint32_t> offer_id = {},
            std::optional<std::uint32_t> item = {}) {
    header(id, std::move(kind), bytes.size(), offer_id, item);
    pieces(bytes);
    end(id, session::sha256_hex(bytes));
  }

  std::vector<std::string> texts() { return control->sent_texts(); }
  bool sent(const std::string& text) {
    auto t = texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  bool has_offer(std::uint32_t id) {
    return clip->incoming.with([&](auto& m) { return m.contains(id); });
  }

  pontra::test::TempDir dir;
  fs::path root;
  ClipReceiveEnv env;
  std::optional<rt::Task> reader;
};

}  // namespace pontra::transfer::test
