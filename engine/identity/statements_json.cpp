#include "engine/identity/statements_json.hpp"

#include <cstdint>
#include <limits>

#include "engine/util/json_reader.hpp"

namespace pontra::identity {
namespace {

std::optional<std::string> string_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->if_string();
}

std::optional<std::uint32_t> u32_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr) return std::nullopt;
  auto r = json::read_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return std::nullopt;
  return static_cast<std::uint32_t>(*r);
}

}  // namespace

json::Value dtls_binding_value(const crypto::DtlsBinding& binding) {
  json::Object o;
  o.emplace_back("fp", json::Value(binding.fp));
  o.emplace_back("sig", json::Value(binding.sig));
  o.emplace_back("v", json::Value(crypto::DtlsBinding::kVersion));
  return json::Value(std::move(o));
}

std::optional<crypto::DtlsBindingFields> dtls_binding_fields(const json::Value* binding) {
  if (binding == nullptr || !binding->is_object()) return std::nullopt;
  return crypto::DtlsBindingFields{string_member(*binding, "fp"), string_member(*binding, "sig")};
}

crypto::Expected<std::string, crypto::DtlsBindingError> verify_dtls_binding(std::optional<std::string_view> pinned,
                                                                            std::optional<std::string_view> server,
                                                                            std::string_view session,
                                                                            std::string_view role, std::string_view sdp,
                                                                            const json::Value* binding) {
  return crypto::verify_dtls_binding(pinned, server, session, role, sdp, dtls_binding_fields(binding));
}

json::Value trusted_proof_value(std::string_view sig, std::uint64_t ts) {
  json::Object o;
  o.emplace_back("sig", json::Value(sig));
  o.emplace_back("ts", json::Value(ts));
  return json::Value(std::move(o));
}

json::Value pake_params_value(const crypto::PakeParams& p) {
  json::Object o;
  o.emplace_back("t", json::Value("pake"));
  o.emplace_back("alg", json::Value(p.alg));
  o.emplace_back("ver", json::Value(p.ver));
  o.emplace_back("m", json::Value(p.m));
  o.emplace_back("i", json::Value(p.i));
  o.emplace_back("p", json::Value(p.p));
  o.emplace_back("len", json::Value(p.len));
  o.emplace_back("salt", json::Value(p.salt));
  o.emplace_back("msg", json::Value(p.msg));
  return json::Value(std::move(o));
}

crypto::PakeParamsInput pake_params_input(const json::Value& params) {
  crypto::PakeParamsInput in;
  if (!params.is_object()) return in;
  in.alg = string_member(params, "alg");
  in.m = u32_member(params, "m");
  in.i = u32_member(params, "i");
  in.p = u32_member(params, "p");
  in.len = u32_member(params, "len");
  in.ver = u32_member(params, "ver");
  in.salt = string_member(params, "salt").value_or("");
  in.msg = string_member(params, "msg").value_or("");
  return in;
}

json::Value pake_reply_value(const crypto::PakeReply& reply) {
  json::Object o;
  o.emplace_back("t", json::Value("pake"));
  o.emplace_back("msg", json::Value(reply.msg));
  o.emplace_back("confirm", json::Value(reply.confirm));
  return json::Value(std::move(o));
}

}  // namespace pontra::identity
