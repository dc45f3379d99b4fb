#include "engine/protocol/blob.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "engine/util/json_reader.hpp"
#include "engine/util/json_value.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::session {
namespace {

using namespace bin_msg;
using json::required;

void read_fields(json::Record& r, Blob& m) {
  r.field("id", m.id, required).field("kind", m.kind, required).field("size", m.size, required);
  r.field("offer", m.offer).field("i", m.i).field("at", m.at);
}
void read_fields(json::Record& r, BlobEnd& m) { r.field("id", m.id, required).field("sha256", m.sha256, required); }
void read_fields(json::Record& r, BlobAbort& m) { r.field("id", m.id, required); }

template <class T>
Result<BinMsg> decode_kind(const json::Tagged& tagged, std::string_view name) {
  T m;
  json::Record r = tagged.body(name);
  read_fields(r, m);
  if (auto done = r.finish(); !done) return fail(std::move(done).error());
  return Result<BinMsg>(std::move(m));
}

struct TagEntry {
  std::string_view tag;
  std::string_view name;
  Result<BinMsg> (*decode)(const json::Tagged&, std::string_view);
};

constexpr std::array kTags{
    TagEntry{Blob::tag, "variant BinMsg::Blob", &decode_kind<Blob>},
    TagEntry{BlobEnd::tag, "variant BinMsg::BlobEnd", &decode_kind<BlobEnd>},
    TagEntry{BlobAbort::tag, "variant BinMsg::BlobAbort", &decode_kind<BlobAbort>},
};
constexpr std::array<std::string_view, 3> kTagNames{Blob::tag, BlobEnd::tag, BlobAbort::tag};

void fields(json::Writer& w, const Blob& m) {
  w.member("id", m.id).member("kind", m.kind).member("size", m.size);
  w.member_if("offer", m.offer).member_if("i", m.i).member_if("at", m.at);
}
void fields(json::Writer& w, const BlobEnd& m) { w.member("id", m.id).member("sha256", m.sha256); }
void fields(json::Writer& w, const BlobAbort& m) { w.member("id", m.id); }

}  // namespace

Result<BinMsg> decode_bin_msg(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value).error());
  auto tagged = json::read_tagged(*value, "BinMsg", "t", json::Form::object_or_array);
  if (!tagged) return fail(std::move(tagged).error());
  for (const TagEntry& e : kTags) {
    if (e.tag == tagged->tag()) return e.decode(*tagged, e.name);
  }
  return fail(json::unknown_variant(tagged->tag(), kTagNames));
}

std::optional<BinMsg> parse_bin_msg(std::string_view text) {
  auto m = decode_bin_msg(text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::string blob_header_json(const BinMsg& m) {
  json::Writer w;
  std::visit(
      [&w](const auto& k) {
        w.begin_object();
        w.member("t", k.tag);
        fields(w, k);
        w.end_object();
      },
      m);
  return std::move(w).take();
}

struct BlobDigest::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
  bool ok = false;

  void start() { ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
};

BlobDigest::BlobDigest() : state_(std::make_unique<State>()) { state_->start(); }
BlobDigest::BlobDigest(BlobDigest&&) noexcept = default;
BlobDigest& BlobDigest::operator=(BlobDigest&&) noexcept = default;
BlobDigest::~BlobDigest() = default;

void BlobDigest::update(std::span<const std::uint8_t> bytes) {
  if (!state_ || !state_->ok || bytes.empty()) return;
  state_->ok = EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) == 1;
}

std::string BlobDigest::finish_hex() {
  if (!state_) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  const bool ok = state_->ok && EVP_DigestFinal_ex(state_->ctx.get(), md.data(), &len) == 1 && len == 32;
  state_->start();
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  BlobDigest d;
  d.update(bytes);
  return d.finish_hex();
}

BlobSender::BlobSender(bin_msg::Blob header) : header_(std::move(header)) {}

std::string BlobSender::header_json() const { return blob_header_json(header_); }

Result<void> BlobSender::piece(std::span<const std::uint8_t> bytes) {
  if (ended_) return fail(fmt::format("blob {} already ended", header_.id));
  if (bytes.size() > header_.size - sent_) {
    return fail(fmt::format("blob {}: {} more bytes than the announced {}", header_.id,
                            sent_ + bytes.size() - header_.size, header_.size));
  }
  digest_.update(bytes);
  sent_ += bytes.size();
  return {};
}

Result<std::string> BlobSender::end() {
  if (ended_) return fail(fmt::format("blob {} already ended", header_.id));
  if (sent_ != header_.size) {
    return fail(fmt::format("blob {}: {} of the announced {} bytes sent", header_.id, sent_, header_.size));
  }
  ended_ = true;
  return blob_header_json(BlobEnd{header_.id, digest_.finish_hex()});
}

std::string BlobSender::abort_json() const { return blob_header_json(BlobAbort{header_.id}); }

BlobReceiver::BlobReceiver(BlobLimits limits) : limits_(limits) {}

ClosedBlob BlobReceiver::close(BlobClose how) {
  ClosedBlob c{std::move(open_->header), open_->hold, how, open_->received, {}};
  if (how == BlobClose::verified) c.data = std::move(open_->data);
  open_.reset();
  return c;
}

BlobReceiver::Opened BlobReceiver::open(bin_msg::Blob header, BlobHold hold) {
  Opened out;
  if (open_) out.previous = close(BlobClose::replaced);
  // Decided on the announced size alone, before any byte is kept: a header may claim any 64-bit size.
  if (hold == BlobHold::memory && header.size > limits_.memory_max) {
    hold = BlobHold::discard;
    out.refused = true;
  }
  open_.emplace(Open{std::move(header), hold, 0, BlobDigest(), {}});
  return out;
}

BlobReceiver::Piece BlobReceiver::piece(std::span<const std::uint8_t> bytes) {
  if (!open_) return {};
  if (bytes.size() > open_->header.size - open_->received) return {PieceResult::overlong, close(BlobClose::overlong)};
  open_->received += bytes.size();
  open_->digest.update(bytes);
  if (open_->hold == BlobHold::memory) open_->data.insert(open_->data.end(), bytes.begin(), bytes.end());
  return {PieceResult::taken, std::nullopt};
}

std::optional<ClosedBlob> BlobReceiver::end(const bin_msg::BlobEnd& m) {
  if (!open_) return std::nullopt;
  if (m.id != open_->header.id) return close(BlobClose::released);
  // Lower-case only, compared exactly: an upper-case digest is a mismatch like any other.
  const bool whole = open_->received == open_->header.size;
  const std::string digest = open_->digest.finish_hex();
  const bool same = !digest.empty() && digest == m.sha256;
  return close(whole && same ? BlobClose::verified : BlobClose::mismatch);
}

std::optional<ClosedBlob> BlobReceiver::abort(const bin_msg::BlobAbort& m) {
  if (!open_ || m.id != open_->header.id) return std::nullopt;
  return close(BlobClose::aborted);
}

std::optional<ClosedBlob> BlobReceiver::drop() {
  if (!open_) return std::nullopt;
  return close(BlobClose::dropped);
}

}  // namespace pontra::session
