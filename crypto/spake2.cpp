#include "crypto/spake2.hpp"

#include <sodium.h>

#include <algorithm>

namespace pontra::crypto {
namespace {

using Scalar = std::array<std::uint8_t, 32>;

// The password scalar: 48 bytes of HKDF output are 384 bits, so reducing them mod L leaves no usable bias.
Expected<Scalar> password_scalar(std::span<const std::uint8_t> secret) {
  auto okm = hkdf_sha256(secret, {}, "SPAKE2 pw", 48);
  if (!okm) return failure(std::move(okm).error());
  // libsodium reduces 64 little-endian bytes; the 48 bytes are read big-endian.
  std::array<std::uint8_t, 64> wide{};
  for (std::size_t i = 0; i < 48; ++i) wide[i] = (*okm)[47 - i];
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  wipe(wide.data(), wide.size());
  wipe(*okm);
  return w;
}

// q = s·P + t·Q; false when an input is not a valid element or a product is the identity.
bool mul_add(GroupElement& out, const Scalar& s, const GroupElement* p, const Scalar& t, const GroupElement& q) {
  GroupElement sp{}, tq{};
  int rc = p == nullptr ? crypto_scalarmult_ed25519_base_noclamp(sp.data(), s.data())
                        : crypto_scalarmult_ed25519_noclamp(sp.data(), s.data(), p->data());
  if (rc != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(tq.data(), t.data(), q.data()) != 0) return false;
  return crypto_core_ed25519_add(out.data(), sp.data(), tq.data()) == 0;
}

}  // namespace

GroupElement spake2_element_for_label(std::string_view label) {
  sodium_ready();
  Digest uniform = sha256(as_bytes(label));
  GroupElement p{};
  crypto_core_ed25519_from_uniform(p.data(), uniform.data());
  return p;
}

const GroupElement& spake2_m() {
  static const GroupElement m = spake2_element_for_label("krv-spake2-M-v1");
  return m;
}

const GroupElement& spake2_n() {
  static const GroupElement n = spake2_element_for_label("krv-spake2-N-v1");
  return n;
}

std::string_view to_string(Spake2Error e) {
  switch (e) {
    case Spake2Error::WrongLength:
      return "WrongLength";
    case Spake2Error::BadSide:
      return "BadSide";
    case Spake2Error::CorruptMessage:
      return "CorruptMessage";
  }
  return "CorruptMessage";
}

Expected<Spake2> Spake2::start(Spake2Side side, std::span<const std::uint8_t> secret, std::string_view id_a,
                               std::string_view id_b) {
  auto random = random_bytes(64);
  if (!random) return failure(std::move(random).error());
  auto s = start_with_random(side, secret, id_a, id_b, std::span<const std::uint8_t, 64>(random->data(), 64));
  wipe(*random);
  return s;
}

Expected<Spake2> Spake2::start_with_random(Spake2Side side, std::span<const std::uint8_t> secret, std::string_view id_a,
                                           std::string_view id_b, std::span<const std::uint8_t, 64> random) {
  if (!sodium_ready()) return failure("libsodium unavailable");
  auto w = password_scalar(secret);
  if (!w) return failure(std::move(w).error());

  Spake2 s;
  s.side_ = side;
  s.w_ = *w;
  wipe(w->data(), w->size());
  crypto_core_ed25519_scalar_reduce(s.scalar_.data(), random.data());
  s.secret_digest_ = sha256(secret);
  s.id_a_digest_ = sha256(as_bytes(id_a));
  s.id_b_digest_ = sha256(as_bytes(id_b));

  GroupElement element{};
  const GroupElement& blind = side == Spake2Side::A ? spake2_m() : spake2_n();
  if (!mul_add(element, s.scalar_, nullptr, s.w_, blind)) return failure("spake2 start failed");
  s.message_[0] = static_cast<std::uint8_t>(side);
  std::copy(element.begin(), element.end(), s.message_.begin() + 1);
  return s;
}

Spake2::~Spake2() {
  wipe(scalar_.data(), scalar_.size());
  wipe(w_.data(), w_.size());
  wipe(secret_digest_.data(), secret_digest_.size());
}

Expected<Digest, Spake2Error> Spake2::finish(std::span<const std::uint8_t> peer) const {
  if (peer.size() != message_.size()) return failure(Spake2Error::WrongLength);
  Spake2Side peer_side = side_ == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
  if (peer[0] != static_cast<std::uint8_t>(peer_side)) return failure(Spake2Error::BadSide);
  GroupElement theirs{};
  std::copy(peer.begin() + 1, peer.end(), theirs.begin());
  // Refuses non-canonical encodings, points off the curve and anything outside the prime-order subgroup.
  if (crypto_core_ed25519_is_valid_point(theirs.data()) != 1) return failure(Spake2Error::CorruptMessage);

  // K = own scalar · (theirs − w·(their blinding element)).
  const GroupElement& their_blind = side_ == Spake2Side::A ? spake2_n() : spake2_m();
  GroupElement w_blind{}, unblinded{}, k{};
  if (crypto_scalarmult_ed25519_noclamp(w_blind.data(), w_.data(), their_blind.data()) != 0 ||
      crypto_core_ed25519_sub(unblinded.data(), theirs.data(), w_blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), scalar_.data(), unblinded.data()) != 0) {
    return failure(Spake2Error::CorruptMessage);
  }

  const std::uint8_t* x = side_ == Spake2Side::A ? message_.data() + 1 : theirs.data();
  const std::uint8_t* y = side_ == Spake2Side::A ? theirs.data() : message_.data() + 1;
  std::array<std::uint8_t, 192> transcript{};
  auto put = [&, at = std::size_t{0}](const std::uint8_t* p) mutable {
    std::copy(p, p + 32, transcript.begin() + at);
    at += 32;
  };
  put(secret_digest_.data());
  put(id_a_digest_.data());
  put(id_b_digest_.data());
  put(x);
  put(y);
  put(k.data());
  Digest key = sha256(transcript);
  wipe(transcript.data(), transcript.size());
  wipe(k.data(), k.size());
  return key;
}

}  // namespace pontra::crypto
