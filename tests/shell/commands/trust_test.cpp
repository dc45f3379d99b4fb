// The trust and key-exchange commands through the real command table: host key checks and repins, alias pins,
// the signed offer, trusted proofs (by a real host service) and the password exchange against the host's own
// functions.

#include <fmt/format.h>

#include <string>

#include "command_fixture.hpp"
#include "crypto/identity.hpp"
#include "crypto/pake.hpp"
#include "crypto/password.hpp"
#include "engine/identity/statements_json.hpp"
#include "engine/util/fs.hpp"
#include "engine/util/json.hpp"
#include "host_command_fixture.hpp"
#include "support/log_capture.hpp"

namespace pontra::test {
namespace {

constexpr std::string_view kAnswer = "v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\n";
constexpr std::string_view kOffer = "sha-256 AA";
constexpr std::string_view kAnswerList = "sha-256 BB";

class TrustCommands : public CommandTest {
 protected:
  std::string keys_file() { return util::read_file_bounded(dir_ / "host_keys.json", 1 << 20).value_or("<none>"); }

  std::string verify(std::string_view target, const std::optional<json::Value>& sig,
                     const std::optional<std::string>& server) {
    json::Value args = json::Value::object();
    args.add("target", target);
    args.add("session", "s1");
    args.add("answer", kAnswer);
    if (sig) args.add("sig", *sig);
    if (server) args.add("serverPub", *server);
    return call("host_verify", json::write(args));
  }

  json::Value answer_value(const std::string& envelope) {
    auto parsed = json::parse(envelope);
    EXPECT_TRUE(parsed) << envelope;
    const json::Value* value = parsed ? parsed->find("value") : nullptr;
    EXPECT_TRUE(value && parsed->find("ok")->as_bool() == true) << envelope;
    return value ? *value : json::Value();
  }
};

json::Value host_binding(const crypto::IdentityKey& key) {
  return identity::dtls_binding_value(crypto::sign_dtls_binding(key, "s1", "host", kAnswer));
}

TEST_F(TrustCommands, HostVerifyAndRepin) {
  const crypto::IdentityKey host = *crypto::generate_identity_key();
  const crypto::IdentityKey other = *crypto::generate_identity_key();
  const std::string host_pub = host.public_key_text();
  const std::string other_pub = other.public_key_text();

  EXPECT_EQ(verify("111", host_binding(host), std::nullopt), ok(R"({"result":"legacy"})"));
  EXPECT_EQ(verify("111", host_binding(other), host_pub), ok(R"({"result":"bad_signature"})"));
  EXPECT_EQ(keys_file(), "<none>");
  EXPECT_EQ(verify("111", host_binding(host), host_pub), ok(R"({"result":"ok","first":true})"));
  EXPECT_EQ(verify("111", host_binding(host), host_pub), ok(R"({"result":"ok","first":false})"));
  EXPECT_EQ(verify("111", std::nullopt, host_pub), ok(R"({"result":"bad_signature"})"));
  EXPECT_EQ(verify("111", json::Value(), host_pub), ok(R"({"result":"bad_signature"})"));
  const std::string pinned = keys_file();
  EXPECT_EQ(verify("111", std::nullopt, other_pub), ok(R"({"result":"key_changed","key":")" + other_pub + "\"}"));
  EXPECT_EQ(keys_file(), pinned);

  // The user accepts the new key: the repin is logged before it is written, and the next check passes.
  LogCapture::get().take();
  EXPECT_EQ(call("host_repin", R"({"target":"111","key":")" + other_pub + "\"}"), ok("null"));
  bool logged = false;
  for (const LogRecord& r : LogCapture::get().take()) {
    logged |= r.level == log::Level::warn && r.target == "dunmar_remote_lib" &&
              r.message == "klucz hosta 111 zmieniony przez użytkownika";
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(verify("111", host_binding(other), other_pub), ok(R"({"result":"ok","first":false})"));

  // A missing argument is refused before the body runs.
  EXPECT_EQ(call("host_verify", R"({"target":"111","session":"s1"})"),
            err("command host_verify missing required key answer"));
}

TEST_F(TrustCommands, AliasPinFailsWithTheWriteError) {
  EXPECT_EQ(call("alias_pin", R"({"alias":"a@pontra","id":"111"})"), ok("null"));
  EXPECT_EQ(call("alias_check", R"({"alias":"a@pontra","id":"111"})"), ok(R"("same")"));
  EXPECT_EQ(call("alias_pin", R"({"alias":"a@pontra","id":"222"})"), ok("null"));
  EXPECT_EQ(call("alias_check", R"({"alias":"a@pontra","id":"111"})"), ok(R"("changed")"));

  // A folder in the way of the file: the page gets the operating system's text.
  std::filesystem::create_directory(dir_ / "host_keys.json");
  EXPECT_EQ(call("host_repin", R"({"target":"111","key":"k"})"), err("Is a directory"));
}

TEST_F(TrustCommands, TheViewerKeyAndNoProofWithoutAHost) {
  const json::Value pub_value = answer_value(call("viewer_pub"));
  const std::string pub(pub_value.as_string().value_or(""));
  ASSERT_EQ(pub.size(), 43u);
  EXPECT_EQ(call("viewer_pub"), ok("\"" + pub + "\""));
  // Only the host service makes trusted-device proofs.
  EXPECT_EQ(call("trusted_proof", R"({"token":"krv_t_abcdefghijklmnop"})"), ok("null"));
}

// The proofs come from the running host, which signs with its identity key and refuses a token not of the
// service's form.
class HostTrustedProofs : public HostCommandTest {
 protected:
  json::Value proof(std::string_view token) {
    const std::string answer = call("trusted_proof", fmt::format(R"({{"token":"{}"}})", token));
    auto parsed = json::parse(answer);
    EXPECT_TRUE(parsed && parsed->find("ok")->as_bool() == true) << answer;
    const json::Value* value = parsed ? parsed->find("value") : nullptr;
    return value ? *value : json::Value();
  }
};

TEST_F(HostTrustedProofs, TheHostSignsWellFormedTokensWithIncreasingTimeStamps) {
  run_host();
  const std::string token = "krv_t_abcdefghijklmnop";
  const json::Value a = proof(token);
  const json::Value b = proof(token);
  ASSERT_TRUE(a.find("ts") && b.find("ts")) << json::write(a) << json::write(b);
  EXPECT_GT(*b.find("ts")->as_u64(), *a.find("ts")->as_u64());

  auto pub = harness.handle().identity_pub().wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(pub);
  auto key = crypto::decode_public_key(*pub);
  ASSERT_TRUE(key);
  const std::string message = "krv-trusted-v1|" + token + "|" + std::to_string(*b.find("ts")->as_u64());
  auto sig = crypto::base64url_decode(*b.find("sig")->as_string());
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::verify_signature(*key, crypto::as_bytes(message), *sig));
}

TEST_F(HostTrustedProofs, ATokenOutsideTheFormGetsNoProofAndAWarning) {
  run_host();
  LogCapture::get().take();
  for (std::string_view token : {"tk", "krv_t_short", "krv_t_abcdefghijklmnop!", "krv_x_abcdefghijklmnop"}) {
    EXPECT_EQ(call("trusted_proof", fmt::format(R"({{"token":"{}"}})", token)), ok("null")) << token;
  }
  std::size_t warnings = 0;
  for (const LogRecord& r : LogCapture::get().take()) {
    // The token itself is a credential and never reaches the log.
    EXPECT_EQ(r.message.find("abcdefghijklmnop"), std::string::npos) << r.message;
    warnings +=
        r.level == log::Level::warn && r.message == "dowod zaufanego urzadzenia: odrzucony token spoza formatu krv_t_";
  }
  EXPECT_EQ(warnings, 4u);
}

TEST_F(TrustCommands, PasswordExchange) {
  auto phc = crypto::hash_password("geheim");
  ASSERT_TRUE(phc);
  auto pending = crypto::pake_host_start(*phc, "s1", kOffer, kAnswerList);
  ASSERT_TRUE(pending);

  auto args = [&](std::string_view password, const json::Value& host) {
    json::Value v = json::Value::object();
    v.add("session", "s1");
    v.add("password", password);
    v.add("host", host);
    v.add("fpOffer", kOffer);
    v.add("fpAnswer", kAnswerList);
    return json::write(v);
  };
  const json::Value opening = identity::pake_params_value(pending->params);

  json::Value too_big = opening;
  *too_big.find("m") = json::Value(300000);
  EXPECT_EQ(call("pake_respond", args("geheim", too_big)), err("pake: parametry poza limitem"));
  EXPECT_EQ(call("pake_respond", args("geheim", json::Value("x"))), err("unsupported algorithm"));

  json::Value reply = answer_value(call("pake_respond", args("geheim", opening)));
  ASSERT_TRUE(reply.find("msg") && reply.find("confirm"));
  auto confirm = crypto::pake_host_finish(std::move(*pending), *reply.find("msg")->as_string(),
                                          *reply.find("confirm")->as_string());
  ASSERT_TRUE(confirm);
  const std::string confirmed = R"({"session":"s1","confirm":")" + *confirm + "\"}";
  EXPECT_EQ(call("pake_confirmed", confirmed), ok("true"));
  EXPECT_EQ(call("pake_confirmed", confirmed), ok("false"));
}

}  // namespace
}  // namespace pontra::test
