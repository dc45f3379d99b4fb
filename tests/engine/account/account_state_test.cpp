// account.json: its reading and writing rules on real files, and the expiry horizon.

#include "engine/account/account_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pontra::account {
namespace {

using test::LogCapture;
using test::TempDir;

constexpr long long kStateNow = 1'700'000'000;

util::ManualClock clock_at(long long seconds) {
  return util::ManualClock(util::Clock::wall_time_point(std::chrono::seconds(seconds)));
}

void put(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string get(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const auto& r : LogCapture::get().take())
    if (r.level == log::Level::warn && r.target == "krv_core::account_pin") out.push_back(r.message);
  return out;
}

TEST(AccountStateFile, Reading) {
  struct Case {
    const char* text;
    std::optional<AccountState> state;
  };
  const Case cases[] = {
      {R"({})", AccountState{}},
      {R"({"account_pub":"k","account_hash":"h","account_exp":5,"logged_out":true,"other":[1]})",
       AccountState{"k", "h", 5, true}},
      {R"({"account_pub":null,"account_hash":null,"account_exp":null})", AccountState{}},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {R"({"account_exp":"5"})", std::nullopt},
      {R"({"account_exp":-1})", std::nullopt},
      {R"({"logged_out":null})", std::nullopt},
      {R"({"account_hash":"a","account_hash":"b"})", std::nullopt},
      {R"({"account_hash":"a"} x)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_account_state(c.text), c.state) << c.text;

  TempDir dir;
  const auto path = dir / "account.json";
  const util::ManualClock clock = clock_at(kStateNow);
  EXPECT_EQ(load_account_state(path, clock), AccountState{});  // missing
  for (const char* broken : {"", "[]", R"({"account_exp":"5","account_hash":"h"})"}) {
    put(path, broken);
    EXPECT_EQ(load_account_state(path, clock), AccountState{}) << broken;
  }
  EXPECT_TRUE(warnings().empty());
}

TEST(AccountStateFile, ExpiryHorizon) {
  TempDir dir;
  const auto path = dir / "account.json";
  LogCapture::get().take();
  const util::ManualClock clock = clock_at(kStateNow);
  put(path, R"({"account_hash":"h","account_exp":)" + std::to_string(kStateNow + 604'860) + "}");
  EXPECT_EQ(load_account_state(path, clock), (AccountState{std::nullopt, "h", kStateNow + 604'860, false}));
  EXPECT_TRUE(warnings().empty());

  put(path, R"({"account_hash":"h","account_exp":)" + std::to_string(kStateNow + 604'861) + "}");
  EXPECT_EQ(load_account_state(path, clock), (AccountState{std::nullopt, "h", std::nullopt, false}));
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"konto: waznosc poswiadczenia z pliku w przyszlosci ponad 604800 s - pominieta"});

  // A clock before the epoch counts as the epoch.
  put(path, R"({"account_exp":604860})");
  EXPECT_EQ(load_account_state(path, clock_at(-5)).account_exp, 604'860u);
}

TEST(AccountStateFile, Writing) {
  TempDir dir;
  const auto path = dir / "account.json";
  LogCapture::get().take();

  save_account_state(path, AccountState{"k", "h", 7, true});
  EXPECT_EQ(get(path), R"({"account_pub":"k","account_hash":"h","account_exp":7,"logged_out":true})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  save_account_state(path, AccountState{std::nullopt, "h", std::nullopt, false});
  EXPECT_EQ(get(path), R"({"account_hash":"h"})");
  save_account_state(path, AccountState{std::nullopt, std::nullopt, std::nullopt, true});
  EXPECT_EQ(get(path), R"({"logged_out":true})");

  save_account_state(path, AccountState{});
  EXPECT_FALSE(std::filesystem::exists(path));
  save_account_state(path, AccountState{});  // already gone: nothing to report
  EXPECT_TRUE(warnings().empty());

  // A folder in the way of the file: the failure is logged with the path and the system's text.
  const auto blocked = dir / "file" / "account.json";
  put(dir / "file", "x");
  save_account_state(blocked, AccountState{std::nullopt, "h", std::nullopt, false});
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "klucz konta: zapis " + blocked.string() + ": Not a directory");
}

}  // namespace
}  // namespace pontra::account
