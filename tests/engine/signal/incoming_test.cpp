#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/signal/messages.hpp"

namespace pontra::signal {
namespace {

using signal_in::Incoming;

Incoming base() {
  Incoming m;
  m.session = "s";
  return m;
}

template <class F>
Incoming base_with(F change) {
  Incoming m = base();
  change(m);
  return m;
}

struct IncomingCase {
  std::string body;              // members after "t"
  std::optional<Incoming> want;  // set: decodes to this
  std::string_view error;        // otherwise: the failure text ("" = any failure)
};

Result<Incoming> decode_text(const std::string& text) {
  auto got = decode_signal_in(text);
  if (!got) return fail(std::move(got).error());
  if (!std::holds_alternative<Incoming>(*got)) return fail("another kind");
  return std::get<Incoming>(std::move(*got));
}

void check_incoming(const IncomingCase& c) {
  const std::string text = R"({"t":"incoming",)" + c.body + "}";
  SCOPED_TRACE(text);
  auto got = decode_text(text);
  if (c.want) {
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == *c.want);
  } else {
    ASSERT_FALSE(got);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST(SignalIncoming, OnlySessionGivesEveryDefault) {
  auto got = decode_text(R"({"t":"incoming","session":"s-1"})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->session, "s-1");
  EXPECT_EQ(got->from, "");
  EXPECT_EQ(got->from_id, "");
  EXPECT_EQ(got->from_name, "");
  EXPECT_FALSE(got->alias_changed_recently || got->id_restored || got->same_account);
  EXPECT_FALSE(got->from_alias || got->alias_prev_until || got->account || got->message || got->from_pub ||
               got->from_pub_changed_at || got->via_invite || got->owner_sig || got->from_cert || got->tech ||
               got->unattended_allow || got->net);
}

TEST(SignalIncoming, CallerFields) {
  const IncomingCase cases[] = {
      {R"("from":"x")", std::nullopt, "missing field `session`"},
      {R"("session":null)", std::nullopt, "invalid type: null, expected a string"},
      {R"("session":12)", std::nullopt, "invalid type: integer `12`, expected a string"},
      {R"("session":"s","from_id":null)", std::nullopt, "invalid type: null, expected a string"},
      {R"("session":"s","from":null)", std::nullopt, ""},
      {R"("session":"s","from_name":null)", std::nullopt, ""},
      {R"("session":"s","from_id":"111222333","from_name":"Jan","from":"v7")", base_with([](Incoming& m) {
         m.from_id = "111222333";
         m.from_name = "Jan";
         m.from = "v7";
       }),
       ""},
      {R"("session":"s","from_alias":null,"account":null,"message":null,"from_pub":null,"from_pub_changed_at":null,)"
       R"("alias_prev_until":null,"via_invite":null,"owner_sig":null,"from_cert":null,"tech":null,)"
       R"("unattended_allow":null,"net":null)",
       base(), ""},
      {R"("session":"s","alias_changed_recently":null)", std::nullopt, "invalid type: null, expected a boolean"},
      {R"("session":"s","id_restored":null)", std::nullopt, ""},
      {R"("session":"s","same_account":"true")", std::nullopt, ""},
      {R"("session":"s","same_account":1)", std::nullopt, ""},
      {R"("session":"s","alias_prev_until":18446744073709551615)",
       base_with([](Incoming& m) { m.alias_prev_until = 18446744073709551615ULL; }), ""},
      {R"("session":"s","alias_prev_until":-1)", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"("session":"s","alias_prev_until":1.5)", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {R"("session":"s","alias_prev_until":"1700000000")", std::nullopt,
       R"(invalid type: string "1700000000", expected u64)"},
      {R"("session":"s","from_pub_changed_at":-5)", std::nullopt, ""},
      {R"("session":"s","unattended_allow":true)", base_with([](Incoming& m) { m.unattended_allow = true; }), ""},
      {R"("session":"s","unattended_allow":false)", base_with([](Incoming& m) { m.unattended_allow = false; }), ""},
      {R"("session":"s","unattended_allow":"yes")", std::nullopt, R"(invalid type: string "yes", expected a boolean)"},
      {R"("session":"s","owner_sig":{"payload":"p","sig":"q"},"from_cert":["c","d"])", base_with([](Incoming& m) {
         m.owner_sig = OwnerSig{"p", "q"};
         m.from_cert = OwnerSig{"c", "d"};
       }),
       ""},
      {R"("session":"s","owner_sig":{"payload":"p"})", std::nullopt, "missing field `sig`"},
      {R"("session":"s","from_cert":true)", std::nullopt, ""},
      {R"("session":"s","tech":null,"tech":{})", std::nullopt, "duplicate field `tech`"},
      {R"("session":"s","tech":{},"tech":{})", std::nullopt, "duplicate field `tech`"},
      {R"("session":"s","session":"s")", std::nullopt, "duplicate field `session`"},
      {R"("q":1,"session":"s","q":null,"q":{"x":[]},"Tech":5,"FROM_ID":7)", base(), ""},
  };
  for (const auto& c : cases) check_incoming(c);
}

TEST(SignalIncoming, InvitationAndPermissions) {
  auto invite = [](auto change) {
    return base_with([&](Incoming& m) {
      m.via_invite = Invite{};
      change(*m.via_invite);
    });
  };
  const IncomingCase cases[] = {
      {R"("session":"s","via_invite":{})", invite([](Invite&) {}), ""},
      {R"("session":"s","via_invite":{"require_accept":false})", invite([](Invite& i) { i.require_accept = false; }),
       ""},
      {R"("session":"s","via_invite":{"require_accept":null})", std::nullopt, ""},
      {R"("session":"s","via_invite":{"created_at":null})", std::nullopt, ""},
      {R"("session":"s","via_invite":{"session_limit_secs":null})", invite([](Invite&) {}), ""},
      {R"("session":"s","via_invite":{"session_limit_secs":3600})",
       invite([](Invite& i) { i.session_limit_secs = 3600; }), ""},
      {R"("session":"s","via_invite":{"perm":null})", std::nullopt, "invalid type: null, expected struct InvitePerm"},
      {R"("session":"s","via_invite":{"note":null})", std::nullopt, ""},
      {R"("session":"s","via_invite":{"request_id":null})", invite([](Invite&) {}), ""},
      {R"("session":"s","via_invite":"inv1")", std::nullopt, ""},
      {R"("session":"s","via_invite":{"perm":{"input":true}})", invite([](Invite& i) { i.perm.input = true; }), ""},
      {R"("session":"s","via_invite":{"perm":[true,false,true]})", invite([](Invite& i) {
         i.perm.input = true;
         i.perm.files = true;
       }),
       ""},
      {R"("session":"s","via_invite":{"perm":[true,true,true,true,true]})", std::nullopt,
       "invalid length 5, expected struct InvitePerm with at most 4 elements"},
      {R"("session":"s","via_invite":{"perm":{"input":1}})", std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {R"("session":"s","via_invite":{"perm":{"audio":null}})", std::nullopt, ""},
      {R"("session":"s","via_invite":{"perm":{"Input":true,"x":1,"x":2,"audio":true}})",
       invite([](Invite& i) { i.perm.audio = true; }), ""},
      {R"("session":"s","via_invite":{"perm":{"files":false,"files":true}})", std::nullopt, "duplicate field `files`"},
      {R"("session":"s","via_invite":{"perm":"all"})", std::nullopt, ""},
  };
  for (const auto& c : cases) check_incoming(c);
}

TEST(SignalIncoming, TechnicianAndNetwork) {
  auto tech = [](auto change) {
    return base_with([&](Incoming& m) {
      m.tech = TechInfo{};
      change(*m.tech);
    });
  };
  const IncomingCase cases[] = {
      {R"("session":"s","tech":{})", tech([](TechInfo&) {}), ""},
      {R"("session":"s","tech":{"verified":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"("session":"s","tech":{"other_country":null})", tech([](TechInfo&) {}), ""},
      {R"("session":"s","tech":{"other_country":true})", tech([](TechInfo& t) { t.other_country = true; }), ""},
      {R"("session":"s","tech":{"other_country":"tak"})", std::nullopt,
       R"(invalid type: string "tak", expected a boolean)"},
      // no value is checked beyond its type while decoding
      {R"("session":"s","tech":{"country":"pol","acct":"a b_c","name":""})", tech([](TechInfo& t) {
         t.country = "pol";
         t.acct = "a b_c";
         t.name = "";
       }),
       ""},
      {R"("session":"s","tech":{"account_days":-1})", std::nullopt, ""},
      {R"("session":"s","tech":{"paid":0})", std::nullopt, ""},
      {R"("session":"s","net":null)", base(), ""},
      {R"("session":"s","net":{})", base_with([](Incoming& m) { m.net = NetInfo{}; }), ""},
      {R"("session":"s","net":{"proxy":"x"})", std::nullopt, R"(invalid type: string "x", expected a boolean)"},
      {R"("session":"s","net":{"hosting":null})", std::nullopt, ""},
      {R"("session":"s","net":{"org":null,"country":"DE","host_country":"PL","unusual_country":true})",
       base_with([](Incoming& m) {
         m.net = NetInfo{};
         m.net->country = "DE";
         m.net->host_country = "PL";
         m.net->unusual_country = true;
       }),
       ""},
      {R"("session":"s","net":[null,null,false,false,false,null,1])", std::nullopt,
       "invalid length 7, expected struct NetInfo with at most 6 elements"},
  };
  for (const auto& c : cases) check_incoming(c);
}

// A record read by position with every length from empty to one value too many: each prefix sets exactly its
// fields, the rest keep their absent values, and the extra value fails.
template <class T>
struct Positional {
  std::string_view name;
  std::vector<std::string_view> values;                 // one JSON text per field, in declaration order
  std::function<void(std::size_t, T&)> apply;           // sets field i as its value reads
  std::function<std::string(const std::string&)> wrap;  // the frame that carries the array
  std::function<std::optional<T>(const Incoming&)> pick;
};

template <class T>
void check_every_length(const Positional<T>& p) {
  for (std::size_t n = 0; n <= p.values.size() + 1; ++n) {
    std::string array = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) array += ",";
      array += i < p.values.size() ? std::string(p.values[i]) : "null";
    }
    array += "]";
    const std::string text = p.wrap(array);
    SCOPED_TRACE(text);
    auto got = decode_text(text);
    if (n > p.values.size()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, fmt::format("invalid length {}, expected struct {} with at most {} elements", n,
                                                 p.name, p.values.size()));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    T want{};
    for (std::size_t i = 0; i < n; ++i) p.apply(i, want);
    auto have = p.pick(*got);
    ASSERT_TRUE(have);
    EXPECT_TRUE(*have == want);
  }
}

std::string in_invite(const std::string& a) { return R"({"t":"incoming","session":"s","via_invite":)" + a + "}"; }

TEST(SignalIncoming, PositionalRecordsOfEveryLength) {
  check_every_length(
      Positional<Invite>{"Invite",
                         {R"("inv")", "17", "[true]", "600", "true", "false", R"("note")", "true", R"("req")"},
                         [](std::size_t i, Invite& v) {
                           switch (i) {
                             case 0:
                               v.invite_id = "inv";
                               break;
                             case 1:
                               v.created_at = 17;
                               break;
                             case 2:
                               v.perm.input = true;
                               break;
                             case 3:
                               v.session_limit_secs = 600;
                               break;
                             case 4:
                               v.pin_used = true;
                               break;
                             case 5:
                               v.require_accept = false;
                               break;
                             case 6:
                               v.note = "note";
                               break;
                             case 7:
                               v.help = true;
                               break;
                             case 8:
                               v.request_id = "req";
                               break;
                           }
                         },
                         in_invite,
                         [](const Incoming& m) { return m.via_invite; }});

  check_every_length(Positional<InvitePerm>{
      "InvitePerm",
      {"true", "true", "true", "true"},
      [](std::size_t i, InvitePerm& v) {
        (i == 0 ? v.input : i == 1 ? v.clipboard : i == 2 ? v.files : v.audio) = true;
      },
      [](const std::string& a) { return in_invite(R"({"perm":)" + a + "}"); },
      [](const Incoming& m) { return m.via_invite ? std::optional(m.via_invite->perm) : std::nullopt; }});

  check_every_length(Positional<TechInfo>{
      "TechInfo",
      {"true", R"("Jan")", R"("Firma")", R"("PL")", "true", "true", "30", "false", R"("jan-1")", R"("t")", "5"},
      [](std::size_t i, TechInfo& v) {
        switch (i) {
          case 0:
            v.account = true;
            break;
          case 1:
            v.name = "Jan";
            break;
          case 2:
            v.company = "Firma";
            break;
          case 3:
            v.country = "PL";
            break;
          case 4:
            v.verified = true;
            break;
          case 5:
            v.paid = true;
            break;
          case 6:
            v.account_days = 30;
            break;
          case 7:
            v.other_country = false;
            break;
          case 8:
            v.acct = "jan-1";
            break;
          case 9:
            v.terms = "t";
            break;
          case 10:
            v.terms_v = 5;
            break;
        }
      },
      [](const std::string& a) { return R"({"t":"incoming","session":"s","tech":)" + a + "}"; },
      [](const Incoming& m) { return m.tech; }});

  check_every_length(
      Positional<NetInfo>{"NetInfo",
                          {R"("DE")", R"("PL")", "true", "true", "true", R"("Hetzner")"},
                          [](std::size_t i, NetInfo& v) {
                            switch (i) {
                              case 0:
                                v.country = "DE";
                                break;
                              case 1:
                                v.host_country = "PL";
                                break;
                              case 2:
                                v.unusual_country = true;
                                break;
                              case 3:
                                v.proxy = true;
                                break;
                              case 4:
                                v.hosting = true;
                                break;
                              case 5:
                                v.org = "Hetzner";
                                break;
                            }
                          },
                          [](const std::string& a) { return R"({"t":"incoming","session":"s","net":)" + a + "}"; },
                          [](const Incoming& m) { return m.net; }});
}

TEST(SignalIncoming, BodyByPosition) {
  auto one = decode_text(R"(["incoming","s"])");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_TRUE(*one == base());

  auto empty = decode_text(R"(["incoming"])");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "invalid length 0, expected struct variant SignalIn::Incoming with at least 1 element");

  const std::string nineteen =
      R"(["incoming","s","v1","111222333","Jan","janek",true,true,99,true,"konto","czesc","PUB",1700000000,)"
      R"({"invite_id":"i"},["p","q"],null,[true,"Jan"],false,[null,"PL"]])";
  auto full = decode_text(nineteen);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->from, "v1");
  EXPECT_EQ(full->from_alias, "janek");
  EXPECT_EQ(full->alias_prev_until, 99u);
  EXPECT_EQ(full->from_pub, "PUB");
  EXPECT_EQ(full->from_pub_changed_at, 1700000000u);
  ASSERT_TRUE(full->via_invite);
  EXPECT_EQ(full->via_invite->invite_id, "i");
  EXPECT_EQ(full->owner_sig, (OwnerSig{"p", "q"}));
  EXPECT_FALSE(full->from_cert);
  ASSERT_TRUE(full->tech);
  EXPECT_EQ(full->tech->name, "Jan");
  EXPECT_EQ(full->unattended_allow, false);
  ASSERT_TRUE(full->net);
  EXPECT_EQ(full->net->host_country, "PL");

  auto twenty = decode_text(nineteen.substr(0, nineteen.size() - 1) + ",null]");
  ASSERT_FALSE(twenty);
  EXPECT_EQ(twenty.error().message,
            "invalid length 20, expected struct variant SignalIn::Incoming with at most 19 elements");
}

TEST(SignalIncoming, PermKeyIdentifier) {
  const std::pair<std::string_view, PermField> cases[] = {
      {"input", PermField::input},
      {"clipboard", PermField::clipboard},
      {"files", PermField::files},
      {"audio", PermField::audio},
      {"Input", PermField::skip},
      {"AUDIO", PermField::skip},
      {"inputs", PermField::skip},
      {"inpu", PermField::skip},
      {"", PermField::skip},
      {std::string_view("files\0", 6), PermField::skip},
      {"files_from_host", PermField::skip},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(std::string(key));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    EXPECT_EQ(perm_field_id(std::span<const std::uint8_t>(bytes, key.size())), want);
    EXPECT_EQ(perm_field_id(key), want);
  }
}

}  // namespace
}  // namespace pontra::signal
