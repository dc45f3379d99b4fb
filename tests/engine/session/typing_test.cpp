// Typing a text key by key: the text checks, and runs of the typing thread over the fake platform with a fake
// sleeper.
#include "engine/session/typing.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/session/shared.hpp"
#include "engine/util/json_writer.hpp"
#include "support/eventually.hpp"
#include "support/session_harness.hpp"

namespace pontra::session {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> steps_of(const std::vector<KeyStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.key.empty() ? s.text : "<" + s.key + ">");
  return out;
}

TEST(TypeKeysTextCheck, StepsAndRefusals) {
  struct Case {
    std::string text;
    std::vector<std::string> steps;  // empty: refused with `code`
    std::string code;
  };
  std::string wide_2000;
  for (int i = 0; i < 2000; ++i) wide_2000 += "\xC3\xA9";  // é, two bytes each
  const Case cases[] = {
      {"a\r\nb", {"a", "<Enter>", "b"}, ""},
      {"a\r\nb\rc", {"a", "<Enter>", "b", "<Enter>", "c"}, ""},
      {"x\ty\x7f\xC2\x85z", {"x", "<Tab>", "y", "z"}, ""},  // DEL and U+0085 dropped
      {std::string(2000, 'a'), std::vector<std::string>(2000, "a"), ""},
      {wide_2000, std::vector<std::string>(2000, "\xC3\xA9"), ""},
      {std::string(2001, 'a'), {}, "too_long"},
      {std::string(2001, '\x1b'), {}, "too_long"},  // counted before anything is dropped
      {"\x1b\x01", {}, "empty"},
      {"", {}, "empty"},
  };
  for (const Case& c : cases) {
    auto got = type_keys_text_check(c.text);
    if (c.steps.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.code;
      EXPECT_EQ(std::get<std::string>(got), c.code);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<KeyStep>>(got)) << c.text.substr(0, 10);
      EXPECT_EQ(steps_of(std::get<std::vector<KeyStep>>(got)), c.steps);
    }
  }
}

TEST(InputTextCheck, LengthBeforeCleaningThenControlsRemoved) {
  std::string mostly_controls = "a" + std::string(64, '\x01');
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {std::string("a\0b", 3), "ab"},  {std::string(64, 'z'), std::string(64, 'z')},
      {mostly_controls, std::nullopt},  // 65 characters
      {"\x07", std::nullopt},          {"", std::nullopt},
      {"line\nnext", "linenext"},
  };
  for (const auto& c : cases) EXPECT_EQ(input_text_check(c.text), c.want) << c.text;
}

struct Typing : ::testing::Test {
  Typing() {
    h.build();
    Perm p;
    p.input = true;
    h.shared->perm->set(p);
    h.shared->typing_sleep = [this](rt::Duration d) {
      std::unique_lock lock(mu);
      pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      if (on_pause) on_pause(pauses.size());
      cv.wait(lock, [&] { return !hold; });
    };
  }
  ~Typing() override {
    release();
    // The thread's last act is dropping its reference to the session.
    test::eventually([&] { return !h.shared->typing.load() && h.shared.use_count() == 1; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }
  // The "type_keys" messages for the viewer, as JSON texts, once the run's last state has arrived.
  std::vector<std::string> states(std::size_t count) {
    std::vector<std::string> out;
    test::eventually([&] {
      while (auto c = h.inbox.try_recv())
        if (auto* j = std::get_if<session_cmd::SendJson>(&*c)) out.push_back(json::write(j->message));
      return out.size() >= count;
    });
    return out;
  }
  std::size_t journal_type_keys() {
    std::size_t n = 0;
    for (const auto& line : h.journal_lines())
      if (const auto* k = line.find("k"); k && k->as_string() == "type_keys") ++n;
    return n;
  }

  test::SessionHarness h;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<long> pauses;
  std::function<void(std::size_t)> on_pause;
  bool hold = false;
};

TEST_F(Typing, TypesCharactersAndKeysWithTheirPauses) {
  type_keys_start(*h.shared, "a\r\nb");
  EXPECT_EQ(states(2), (std::vector<std::string>{R"({"n":3,"state":"typing","t":"type_keys"})",
                                                 R"({"n":3,"state":"done","t":"type_keys"})"}));
  std::vector<std::string> injected;
  for (const auto& i : h.platform->injected()) {
    EXPECT_EQ(i.via, test::FakePlatform::Inject::checked);
    injected.push_back(capture::input_event_text(i.event));
  }
  EXPECT_EQ(injected, (std::vector<std::string>{
                          "Typed { text: <1 znakow> }", R"(Key { code: "Enter", mods: [], down: true })",
                          R"(Key { code: "Enter", mods: [], down: false })", "Typed { text: <1 znakow> }"}));
  EXPECT_EQ(pauses, (std::vector<long>{12, 60, 12}));
  EXPECT_TRUE(test::eventually([&] { return journal_type_keys() == 1; }));
}

TEST_F(Typing, RefusedTextsAndALockedPicture) {
  type_keys_start(*h.shared, std::string(2001, 'a'));
  type_keys_start(*h.shared, "\x1b");
  h.platform->blackout = true;
  type_keys_start(*h.shared, "abc");
  EXPECT_EQ(states(3), (std::vector<std::string>{R"({"n":0,"state":"too_long","t":"type_keys"})",
                                                 R"({"n":0,"state":"empty","t":"type_keys"})",
                                                 R"({"n":0,"reason":"blocked","state":"stopped","t":"type_keys"})"}));
  EXPECT_FALSE(h.shared->typing.load());
  EXPECT_EQ(journal_type_keys(), 0u);
}

TEST_F(Typing, BusyWhileRunningAndAStopCancelsAfterTheCurrentStep) {
  hold = true;
  type_keys_start(*h.shared, "abcd");
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return pauses.size() == 1;
  }));
  type_keys_start(*h.shared, "xyz");
  h.shared->type_keys_stop = true;
  release();
  EXPECT_EQ(states(3), (std::vector<std::string>{R"({"n":4,"state":"typing","t":"type_keys"})",
                                                 R"({"n":0,"state":"busy","t":"type_keys"})",
                                                 R"({"n":1,"reason":"cancelled","state":"stopped","t":"type_keys"})"}));
}

TEST_F(Typing, ARefusalMidRunStopsItBlocked) {
  h.platform->own_window = [](const InputEvent& e) -> std::optional<std::string> {
    const auto* t = std::get_if<capture::Typed>(&e);
    if (t && t->text == "c") return std::string("okno");
    return std::nullopt;
  };
  type_keys_start(*h.shared, "abcd");
  EXPECT_EQ(states(2).back(), R"({"n":2,"reason":"blocked","state":"stopped","t":"type_keys"})");
  EXPECT_EQ(h.platform->injected().size(), 2u);
}

TEST_F(Typing, TheSessionsEndStopsTheRunWithoutAReasonAndNothingTypedIsNotJournalled) {
  on_pause = [&](std::size_t) { h.shared->ending = true; };
  type_keys_start(*h.shared, "ab");
  const auto got = states(2);
  EXPECT_EQ(got.back(), R"({"n":1,"state":"stopped","t":"type_keys"})");

  h.shared->ending = false;
  Perm none;
  h.shared->perm->set(none);
  on_pause = nullptr;
  type_keys_start(*h.shared, "ab");
  EXPECT_EQ(states(2).back(), R"({"n":0,"state":"stopped","t":"type_keys"})");
  EXPECT_TRUE(test::eventually([&] { return journal_type_keys() == 1; }));  // only the first run's
}

}  // namespace
}  // namespace pontra::session
