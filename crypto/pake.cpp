#include "crypto/pake.hpp"

#include "crypto/argon2.hpp"
#include "crypto/encoding.hpp"
#include "crypto/phc.hpp"

namespace pontra::crypto {
namespace {

std::string confirm_text(std::string_view role, std::string_view session) {
  std::string t = "pfl-drzt-b3|";
  t.append(role).append("|").append(session);
  return t;
}

}  // namespace

PakeParamsInput to_input(const PakeParams& params) {
  PakeParamsInput in;
  in.alg = params.alg;
  in.ver = params.ver;
  in.m = params.m;
  in.i = params.i;
  in.p = params.p;
  in.len = params.len;
  in.salt = params.salt;
  in.msg = params.msg;
  return in;
}

PakeIdentities pake_identities(std::string_view offer_list, std::string_view answer_list) {
  PakeIdentities ids;
  ids.viewer = "krv-viewer|";
  ids.viewer.append(offer_list);
  ids.host = "krv-host|";
  ids.host.append(answer_list);
  return ids;
}

std::optional<PakeHostPending> pake_host_start(std::string_view stored_phc, std::string_view session,
                                               std::string_view offer_list, std::string_view answer_list) {
  auto phc = parse_phc(stored_phc);
  if (!phc || !argon2_variant_from_name(phc->id) || !phc->salt || !phc->hash) return std::nullopt;
  if (phc->hash->empty() || phc->hash->size() > kPakeMaxSecret) return std::nullopt;
  std::optional<std::uint32_t> m, t, p;
  if (auto v = phc->param("m")) m = parse_phc_decimal(*v);
  if (auto v = phc->param("t")) t = parse_phc_decimal(*v);
  if (auto v = phc->param("p")) p = parse_phc_decimal(*v);
  if (!m || !t || !p) return std::nullopt;

  PakeIdentities ids = pake_identities(offer_list, answer_list);
  auto state = Spake2::start(Spake2Side::B, *phc->hash, ids.viewer, ids.host);
  wipe(*phc->hash);
  if (!state) return std::nullopt;

  PakeParams params;
  params.alg = phc->id;
  params.ver = phc->version.value_or(19);
  params.m = *m;
  params.i = *t;
  params.p = *p;
  params.len = static_cast<std::uint32_t>(phc->hash->size());
  params.salt = base64url_encode(*phc->salt);
  params.msg = base64url_encode(state->message());
  return PakeHostPending{std::move(state).value(), std::move(params), std::string(session)};
}

Expected<PakeViewerResult> pake_viewer_respond(std::string_view password, const PakeParamsInput& in,
                                               std::string_view session, std::string_view offer_list,
                                               std::string_view answer_list) {
  std::optional<Argon2Variant> variant;
  if (in.alg) variant = argon2_variant_from_name(*in.alg);
  if (!variant) return failure("unsupported algorithm");

  const std::pair<const char*, const std::optional<std::uint32_t>*> numbers[] = {
      {"m", &in.m}, {"i", &in.i}, {"p", &in.p}, {"len", &in.len}};
  for (const auto& [name, value] : numbers) {
    if (!*value) return failure(std::string("pake: brak ") + name);
  }
  if (*in.i > kPakeMaxPasses || *in.m > kPakeMaxMemoryKiB || *in.p > kPakeMaxLanes || *in.len < kPakeMinSecret ||
      *in.len > kPakeMaxSecret) {
    return failure("pake: parametry poza limitem");
  }
  if (!in.ver) return failure("pake: brak ver");
  if (*in.ver != 16 && *in.ver != 19) return failure("invalid version");

  auto salt = base64url_decode(in.salt);
  if (!salt) return failure(std::move(salt).error());
  auto host_msg = base64url_decode(in.msg);
  if (!host_msg) return failure(std::move(host_msg).error());

  Argon2Params ap{*variant, *in.ver, *in.m, *in.i, *in.p, *in.len};
  auto secret = argon2_hash(ap, as_bytes(password), *salt);
  if (!secret) return failure(std::move(secret).error());

  PakeIdentities ids = pake_identities(offer_list, answer_list);
  auto state = Spake2::start(Spake2Side::A, *secret, ids.viewer, ids.host);
  wipe(*secret);
  if (!state) return failure(std::move(state).error());
  auto key = state->finish(*host_msg);
  if (!key) return failure(std::string("pake: ") + std::string(to_string(key.error())));

  PakeViewerResult result;
  result.key = *key;
  wipe(key->data(), key->size());
  result.session = std::string(session);
  result.reply.msg = base64url_encode(state->message());
  result.reply.confirm = pake_confirm_make(result.key, "viewer", session);
  return result;
}

std::optional<std::string> pake_host_finish(PakeHostPending&& pending, std::string_view msg, std::string_view confirm) {
  PakeHostPending local = std::move(pending);
  auto viewer_msg = base64url_decode(msg);
  if (!viewer_msg) return std::nullopt;
  auto key = local.state.finish(*viewer_msg);
  if (!key) return std::nullopt;
  std::optional<std::string> out;
  if (pake_confirm_verify(*key, "viewer", local.session, confirm)) {
    out = pake_confirm_make(*key, "host", local.session);
  }
  wipe(key->data(), key->size());
  return out;
}

std::string pake_confirm_make(const Digest& key, std::string_view role, std::string_view session) {
  return base64url_encode(hmac_sha256(key, as_bytes(confirm_text(role, session))));
}

bool pake_confirm_verify(const Digest& key, std::string_view role, std::string_view session,
                         std::string_view confirmation) {
  auto got = base64url_decode(confirmation);
  if (!got || got->size() != 32) return false;
  Digest expected = hmac_sha256(key, as_bytes(confirm_text(role, session)));
  return constant_time_equal(expected, *got);
}

}  // namespace pontra::crypto
