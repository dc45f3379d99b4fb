// The codec download against a local HTTPS server with a test authority, serving a bzip2 of Debian's library.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/capture/openh264_lib.hpp"
#include "h264lib_test_support.hpp"
#include "support/https_server.hpp"
#include "support/test_pki.hpp"

namespace pontra::capture {
namespace {

using pontra::test::HttpsServer;
using pontra::test::TestPki;
using test::LibFixture;

const TestPki& pki() {
  static const TestPki p = TestPki::create({"127.0.0.1"}, {"localhost"});
  return p;
}

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

const std::string& packed_library() {
  static const std::string s = as_text(test::bz2_compress(test::system_library()));
  return s;
}

struct DownloadFixture : LibFixture {
  std::unique_ptr<HttpsServer> server;

  void serve(std::string bytes, bool hold_open = false) {
    server = std::make_unique<HttpsServer>(pki(), [bytes, hold_open](const HttpsServer::Request&) {
      return HttpsServer::Reply{bytes, hold_open};
    });
  }
  H264LibConfig config() {
    H264LibConfig c = LibFixture::config();
    c.download.host = "localhost";
    c.download.port = server->port();
    c.download.anchors.pem = pki().ca_pem;
    c.download.connect_timeout = std::chrono::seconds(5);
    c.download.read_timeout = std::chrono::seconds(5);
    c.download.deadline = std::chrono::seconds(20);
    return c;
  }
};

TEST(H264LibDownload, InstallsAtomicallyAndBecomesReady) {
  DownloadFixture f;
  f.serve(HttpsServer::response("HTTP/1.1 200 OK", packed_library(),
                                {"CONTENT-length: " + std::to_string(packed_library().size())}, false));
  // Leftovers of an earlier attempt: a partial file and a stale final file.
  test::write_bytes(f.library_path().string() + ".part", {1, 2, 3});
  test::write_bytes(f.library_path(), {4, 5, 6});
  H264Lib lib(f.config());
  lib.enable(true);
  f.spawner.run_all();  // check (deletes the stale file, queues the download), then the download
  EXPECT_EQ(lib.status().if_object()->at(1).value.as_string(), "ready");
  EXPECT_TRUE(lib.status().if_object()->at(2).value.is_null());
  EXPECT_EQ(test::read_bytes(f.library_path()), test::system_library());
  EXPECT_FALSE(std::filesystem::exists(f.library_path().string() + ".part"));
  EXPECT_TRUE(lib.load().has_value());

  const auto requests = f.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head,
            "GET /libopenh264-2.6.0-linux64.8.so.bz2 HTTP/1.1\r\nHost: localhost:" + std::to_string(f.server->port()) +
                "\r\nUser-Agent: DunmarRemote\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[0].sni, "localhost");
}

// Under a umask that lets the group write, the installed file must still be private: the loader refuses a file
// others may change, and the library would be fetched again at every load.
TEST(H264LibDownload, InstalledFileIsPrivateWhateverTheUmask) {
  DownloadFixture f;
  f.serve(HttpsServer::response("HTTP/1.1 200 OK", packed_library()));
  const mode_t old_mask = ::umask(002);
  H264Lib lib(f.config());
  lib.enable(true);
  f.spawner.run_all();
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(f.library_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(lib.status().if_object()->at(1).value.as_string(), "ready");
  EXPECT_TRUE(lib.load().has_value());
  EXPECT_EQ(f.spawner.pending(), 0u);
  EXPECT_EQ(f.server->requests().size(), 1u) << "fetched once";
}

TEST(H264LibDownload, FailuresAreReportedAndInstallNothing) {
  const std::string& body = packed_library();
  std::string corrupt = body;
  corrupt[corrupt.size() / 2] ^= 0x55;
  const std::string other = as_text(test::bz2_compress({1, 2, 3}));
  struct Case {
    const char* what;
    std::string response;
    std::string error;  // exact, or a prefix when it ends in '*'
    std::size_t max_response = 8'404'992;
    std::size_t max_library = 16 * 1024 * 1024;
  };
  const Case cases[] = {
      {"not found", HttpsServer::response("HTTP/1.1 404 Not Found", "gone"), "HTTP/1.1 404 Not Found"},
      {"redirect", HttpsServer::response("HTTP/1.1 302 Found", "", {"Location: https://localhost/x"}),
       "HTTP/1.1 302 Found"},
      {"no Content-Length", HttpsServer::response("HTTP/1.1 200 OK", body, {}, false), "brak Content-Length"},
      {"Content-Length not a number", HttpsServer::response("HTTP/1.1 200 OK", body, {"Content-Length: many"}, false),
       "brak Content-Length"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "niepelna odpowiedz 3 z 10 B"},
      {"no header end", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", "brak naglowkow"},
      {"corrupt bzip2", HttpsServer::response("HTTP/1.1 200 OK", corrupt), "bz2: bzip2: invalid data"},
      {"not bzip2", HttpsServer::response("HTTP/1.1 200 OK", "plain text"), "bz2: bzip2: bz2 header missing"},
      {"wrong digest", HttpsServer::response("HTTP/1.1 200 OK", other),
       "zly SHA-256 " + sha256_hex(std::vector<std::uint8_t>{1, 2, 3})},
      {"oversize response", HttpsServer::response("HTTP/1.1 200 OK", body), "odpowiedz za duza", 64 * 1024},
      {"oversize library", HttpsServer::response("HTTP/1.1 200 OK", body), "bz2: bzip2: output larger than 65536 B",
       8'404'992, 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadFixture f;
    f.serve(c.response);
    H264LibConfig config = f.config();
    config.download.max_response_bytes = c.max_response;
    config.download.max_library_bytes = c.max_library;
    H264Lib lib(config);
    auto got = lib.download(kOpenH264FileName, f.digest);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_FALSE(std::filesystem::exists(f.library_path()));
    EXPECT_EQ(f.server->requests().size(), 1u);
  }
}

TEST(H264LibDownload, FailureRecordsTheTextAndALaterSuccessClearsIt) {
  DownloadFixture f;
  // The first answer fails, every later one serves the library.
  auto count = std::make_shared<int>(0);
  f.server = std::make_unique<HttpsServer>(pki(), [count](const HttpsServer::Request&) {
    return HttpsServer::Reply{++*count == 1 ? HttpsServer::response("HTTP/1.1 503 Service Unavailable", "")
                                            : HttpsServer::response("HTTP/1.1 200 OK", packed_library())};
  });
  H264Lib lib(f.config());
  test::LogCapture::get().take();
  lib.enable(true);
  f.spawner.run_all();
  EXPECT_EQ(lib.status().if_object()->at(1).value.as_string(), "missing");
  EXPECT_EQ(lib.status().if_object()->at(2).value.as_string(), "HTTP/1.1 503 Service Unavailable");
  bool logged = false;
  for (const auto& r : test::LogCapture::get().take())
    logged |= r.message ==
              "OpenH264: pobranie od Cisco nieudane (HTTP/1.1 503 Service Unavailable) - zostaja kodery systemowe, "
              "ponowna proba za 10 min";
  EXPECT_TRUE(logged);

  f.clock.advance(std::chrono::minutes(10));
  EXPECT_FALSE(lib.load().has_value());
  f.spawner.run_all();
  EXPECT_EQ(lib.status().if_object()->at(1).value.as_string(), "ready");
  EXPECT_TRUE(lib.status().if_object()->at(2).value.is_null());
  EXPECT_EQ(*count, 2);
}

TEST(H264LibDownload, CodecsFolderThatCannotBeMadeIsAnIoError) {
  DownloadFixture f;
  f.serve(HttpsServer::response("HTTP/1.1 200 OK", packed_library()));
  H264LibConfig c = f.config();
  const auto blocker = f.dir.path() / "file";
  test::write_bytes(blocker, {0});
  c.data_dir = [blocker] { return std::optional(blocker); };  // a file where a folder must go
  H264Lib lib(c);
  auto got = lib.download(kOpenH264FileName, f.digest);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Not a directory");
}

}  // namespace
}  // namespace pontra::capture
