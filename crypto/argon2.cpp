#include "crypto/argon2.hpp"

#include <argon2.h>

#include <cstdint>
#include <limits>

namespace pontra::crypto {
namespace {

std::string_view run_error_text(int code) {
  switch (code) {
    case ARGON2_MEMORY_ALLOCATION_ERROR:
      return "memory allocation failed";
    case ARGON2_MEMORY_TOO_MUCH:
      return "memory cost is too large";
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_MANY:
      return "too many threads";
    case ARGON2_PWD_TOO_LONG:
      return "password is too long";
    case ARGON2_SALT_TOO_LONG:
      return "salt is too long";
    case ARGON2_THREAD_FAIL:
      return "thread start failed";
    default:
      return "argon2 failed";
  }
}

}  // namespace

std::optional<Argon2Variant> argon2_variant_from_name(std::string_view name) {
  if (name == "argon2id") return Argon2Variant::argon2id;
  if (name == "argon2i") return Argon2Variant::argon2i;
  if (name == "argon2d") return Argon2Variant::argon2d;
  return std::nullopt;
}

std::string_view argon2_variant_name(Argon2Variant v) {
  switch (v) {
    case Argon2Variant::argon2d:
      return "argon2d";
    case Argon2Variant::argon2i:
      return "argon2i";
    case Argon2Variant::argon2id:
      return "argon2id";
  }
  return "argon2id";
}

Expected<Bytes> argon2_hash(const Argon2Params& p, std::span<const std::uint8_t> password,
                            std::span<const std::uint8_t> salt) {
  if (p.version != ARGON2_VERSION_10 && p.version != ARGON2_VERSION_13) return failure("invalid version");
  if (p.m_cost < ARGON2_MIN_MEMORY || std::uint64_t{p.m_cost} < 8 * std::uint64_t{p.lanes}) {
    return failure("memory cost is too small");
  }
  if (p.lanes == 0) return failure("not enough threads");
  if (p.t_cost == 0) return failure("time cost is too small");
  if (p.out_len < ARGON2_MIN_OUTLEN) return failure("output is too short");
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) return failure("salt is too short");
  if (password.size() > std::numeric_limits<std::uint32_t>::max()) return failure("password is too long");
  if (salt.size() > std::numeric_limits<std::uint32_t>::max()) return failure("salt is too long");

  Bytes out(p.out_len);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = p.out_len;
  // libargon2 never writes through these; its struct simply is not const-correct.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = p.t_cost;
  ctx.m_cost = p.m_cost;
  ctx.lanes = p.lanes;
  ctx.threads = p.lanes;
  ctx.version = p.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  argon2_type type = p.variant == Argon2Variant::argon2d   ? Argon2_d
                     : p.variant == Argon2Variant::argon2i ? Argon2_i
                                                           : Argon2_id;
  int rc = argon2_ctx(&ctx, type);
  if (rc != ARGON2_OK) return failure(std::string(run_error_text(rc)));
  return out;
}

}  // namespace pontra::crypto
