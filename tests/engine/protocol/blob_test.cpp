#include "engine/protocol/blob.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "crypto/primitives.hpp"

namespace pontra::session {
namespace {

using namespace bin_msg;
using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// The digest the one-shot primitive gives, as the sender's end carries it.
std::string reference_hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t x : crypto::sha256(b)) {
    out += kHex[x >> 4];
    out += kHex[x & 0xF];
  }
  return out;
}

TEST(ProtoBinMsg, DecodeTable) {
  const struct {
    std::string_view text;
    std::optional<BinMsg> want;
    std::string_view error;  // "" = any failure
  } cases[] = {
      {R"({"t":"blob","id":1,"kind":"image","size":0})", Blob{1, "image", 0, {}, {}, {}}, ""},
      {R"({"t":"blob","id":2,"kind":"file","size":10,"offer":7,"i":0,"at":null})", Blob{2, "file", 10, 7u, 0u, {}}, ""},
      {R"({"kind":"fm","size":18446744073709551615,"at":1000,"t":"blob","id":4294967295,"sha256":"x"})",
       Blob{4294967295u, "fm", 18446744073709551615u, {}, {}, 1000u}, ""},
      {R"(["blob",3,"fm",9,1,2,3])", Blob{3, "fm", 9, 1u, 2u, 3u}, ""},
      {R"({"t":"blob","id":1,"kind":"image"})", std::nullopt, "missing field `size`"},
      {R"({"t":"blob","id":1,"size":1})", std::nullopt, "missing field `kind`"},
      {R"({"t":"blob","id":1,"kind":"image","size":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"t":"blob","id":1,"kind":"image","size":1.0})", std::nullopt,
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"t":"blob","id":1,"kind":"file","size":1,"i":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"blob","id":1,"kind":"image","size":1,"size":2})", std::nullopt, "duplicate field `size`"},
      {R"(["blob",3,"fm",9,1,2,3,4])", std::nullopt,
       "invalid length 7, expected struct variant BinMsg::Blob with at most 6 elements"},
      {R"({"t":"blob_end","id":1,"sha256":"ab"})", BlobEnd{1, "ab"}, ""},
      {R"({"t":"blob_end","id":1})", std::nullopt, "missing field `sha256`"},
      {R"({"t":"blob_end","id":1,"sha256":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"t":"blob_abort","id":5,"why":"x"})", BlobAbort{5}, ""},
      {R"({"t":"blob_abort"})", std::nullopt, "missing field `id`"},
      {R"({"t":"Blob","id":1})", std::nullopt,
       "unknown variant `Blob`, expected one of `blob`, `blob_end`, `blob_abort`"},
      {R"({"id":1})", std::nullopt, "missing field `t`"},
      {"\x80", std::nullopt, ""},
      {"", std::nullopt, ""},
      {R"({"t":"blob_abort","id":1} {})", std::nullopt, ""},
      {std::string_view("{\"t\":\"blob_abort\",\"id\":5}\0junk", 30), std::nullopt,
       "invalid text: NUL byte at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = decode_bin_msg(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(*got == *c.want);
    } else {
      ASSERT_FALSE(got);
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().message, c.error);
      }
    }
    EXPECT_EQ(parse_bin_msg(c.text).has_value(), c.want.has_value());
  }
}

TEST(ProtoBinMsg, HeaderWriterAndRoundTrip) {
  const std::pair<BinMsg, std::string_view> cases[] = {
      {Blob{1, "image", 0, {}, {}, {}}, R"({"t":"blob","id":1,"kind":"image","size":0})"},
      {Blob{2, "fm", 5, 1073741825u, 0u, 1000u},
       R"({"t":"blob","id":2,"kind":"fm","size":5,"offer":1073741825,"i":0,"at":1000})"},
      {Blob{3, "file", 8, 7u, {}, {}}, R"({"t":"blob","id":3,"kind":"file","size":8,"offer":7})"},
      {BlobEnd{2, std::string(64, 'f')},
       R"({"t":"blob_end","id":2,"sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})"},
      {BlobAbort{9}, R"({"t":"blob_abort","id":9})"},
  };
  for (const auto& [msg, text] : cases) {
    EXPECT_EQ(blob_header_json(msg), text);
    auto back = decode_bin_msg(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == msg) << text;
  }
}

TEST(ProtoBlobDigest, PiecesGiveTheOneShotDigest) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes data = pattern(200'000);
  for (std::size_t step : {1ul, 63ul, 8192ul, 65536ul, 200'000ul}) {
    BlobDigest d;
    for (std::size_t at = 0; at < data.size(); at += step) {
      d.update(std::span(data).subspan(at, std::min(step, data.size() - at)));
    }
    EXPECT_EQ(d.finish_hex(), reference_hex(data)) << step;
    d.update(std::span(data).first(0));  // starts afresh after a finish
    EXPECT_EQ(d.finish_hex(), sha256_hex({}));
  }
}

// Sender and receiver agree for every piece size the two peers use, and the receiver keeps a memory blob whole.
TEST(ProtoBlobFraming, SenderAndReceiverRoundTrip) {
  const Bytes data = pattern(150'000);
  for (std::size_t piece : {kViewerPieceBytes, kHostPieceBytes, std::size_t{1000}}) {
    for (BlobHold hold : {BlobHold::memory, BlobHold::stream}) {
      SCOPED_TRACE(piece);
      BlobSender tx(Blob{11, "image", data.size(), {}, {}, {}});
      BlobReceiver rx;
      auto header = parse_bin_msg(tx.header_json());
      ASSERT_TRUE(header);
      auto opened = rx.open(std::get<Blob>(*header), hold);
      EXPECT_FALSE(opened.previous);
      EXPECT_FALSE(opened.refused);
      Bytes streamed;
      for (std::size_t at = 0; at < data.size(); at += piece) {
        auto bytes = std::span(data).subspan(at, std::min(piece, data.size() - at));
        ASSERT_TRUE(tx.piece(bytes));
        auto got = rx.piece(bytes);
        ASSERT_EQ(got.result, BlobReceiver::PieceResult::taken);
        streamed.insert(streamed.end(), bytes.begin(), bytes.end());
      }
      auto end_text = tx.end();
      ASSERT_TRUE(end_text) << end_text.error().message;
      auto end = parse_bin_msg(*end_text);
      ASSERT_TRUE(end);
      EXPECT_EQ(std::get<BlobEnd>(*end).sha256, reference_hex(data));
      auto closed = rx.end(std::get<BlobEnd>(*end));
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->how, BlobClose::verified);
      EXPECT_EQ(closed->received, data.size());
      EXPECT_EQ(closed->data, hold == BlobHold::memory ? data : Bytes{});
      EXPECT_EQ(streamed, data);
      EXPECT_EQ(rx.current(), nullptr);
    }
  }
}

// Piece boundaries carry no meaning: cutting the bytes at any offset gives the same verdict, good or bad.
TEST(ProtoBlobFraming, SplitAtEveryOffsetGivesTheSameVerdict) {
  const Bytes data = pattern(300);
  const std::pair<std::string, BlobClose> ends[] = {{reference_hex(data), BlobClose::verified},
                                                    {sha256_hex(std::span(data).first(299)), BlobClose::mismatch}};
  for (const auto& [digest, want] : ends) {
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
      BlobReceiver rx;
      rx.open(Blob{1, "image", data.size(), {}, {}, {}}, BlobHold::memory);
      ASSERT_EQ(rx.piece(std::span(data).first(cut)).result, BlobReceiver::PieceResult::taken);
      ASSERT_EQ(rx.piece(std::span(data).subspan(cut)).result, BlobReceiver::PieceResult::taken);
      auto closed = rx.end(BlobEnd{1, digest});
      ASSERT_EQ(closed->how, want) << cut;
      EXPECT_EQ(closed->data, want == BlobClose::verified ? data : Bytes{});
    }
  }
}

TEST(ProtoBlobFraming, EmptyBlobAndResumedBlob) {
  BlobReceiver rx;
  rx.open(Blob{1, "image", 0, {}, {}, {}}, BlobHold::memory);
  auto empty = rx.end(BlobEnd{1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->how, BlobClose::verified);

  // A resumed blob carries, and is checked against, only the bytes from `at` on.
  const Bytes file = pattern(5000);
  const Bytes tail(file.begin() + 1000, file.end());
  rx.open(Blob{2, "fm", tail.size(), 1073741825u, 0u, 1000u}, BlobHold::stream);
  ASSERT_EQ(rx.piece(tail).result, BlobReceiver::PieceResult::taken);
  auto whole_file_digest = rx.end(BlobEnd{2, reference_hex(file)});
  EXPECT_EQ(whole_file_digest->how, BlobClose::mismatch);
  rx.open(Blob{3, "fm", tail.size(), 1073741825u, 0u, 1000u}, BlobHold::stream);
  rx.piece(tail);
  EXPECT_EQ(rx.end(BlobEnd{3, reference_hex(tail)})->how, BlobClose::verified);
}

// Every way a blob ends without a verdict of "verified", from one table of message sequences.
TEST(ProtoBlobFraming, RefusalsAndEnds) {
  const Bytes ten = pattern(10);
  const std::string good = reference_hex(ten);
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Bytes nine(ten.begin(), ten.end() - 1);

  struct Case {
    std::string name;
    std::vector<Bytes> pieces;
    std::optional<BlobEnd> end;  // none: abort with the blob's id
    BlobClose want;
  };
  const Case cases[] = {
      {"whole", {ten}, BlobEnd{1, good}, BlobClose::verified},
      {"split",
       {Bytes(ten.begin(), ten.begin() + 3), Bytes(ten.begin() + 3, ten.end())},
       BlobEnd{1, good},
       BlobClose::verified},
      {"wrong digest", {ten}, BlobEnd{1, reference_hex(nine)}, BlobClose::mismatch},
      {"upper-case digest", {ten}, BlobEnd{1, upper}, BlobClose::mismatch},
      {"short", {nine}, BlobEnd{1, reference_hex(nine)}, BlobClose::mismatch},
      {"empty digest", {ten}, BlobEnd{1, ""}, BlobClose::mismatch},
      {"end of another id", {ten}, BlobEnd{2, good}, BlobClose::released},
      {"aborted", {nine}, std::nullopt, BlobClose::aborted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlobReceiver rx;
    rx.open(Blob{1, "file", 10, 7u, 0u, {}}, BlobHold::stream);
    for (const Bytes& p : c.pieces) ASSERT_EQ(rx.piece(p).result, BlobReceiver::PieceResult::taken);
    auto closed = c.end ? rx.end(*c.end) : rx.abort(BlobAbort{1});
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->how, c.want);
    EXPECT_EQ(closed->header.id, 1u);
    EXPECT_EQ(rx.current(), nullptr);
  }

  // Eleven bytes after a header that announced ten end the blob; later pieces belong to no blob.
  BlobReceiver rx;
  rx.open(Blob{1, "file", 10, 7u, 0u, {}}, BlobHold::memory);
  ASSERT_EQ(rx.piece(nine).result, BlobReceiver::PieceResult::taken);
  auto over = rx.piece(Bytes{1, 2});
  ASSERT_EQ(over.result, BlobReceiver::PieceResult::overlong);
  EXPECT_EQ(over.closed->how, BlobClose::overlong);
  EXPECT_EQ(over.closed->received, 9u);
  EXPECT_TRUE(over.closed->data.empty());
  EXPECT_EQ(rx.piece(Bytes{1}).result, BlobReceiver::PieceResult::no_blob);
  EXPECT_FALSE(rx.end(BlobEnd{1, good}));
  EXPECT_FALSE(rx.abort(BlobAbort{1}));

  // An abort naming another blob changes nothing; a new header replaces the open blob; drop closes it.
  rx.open(Blob{4, "image", 10, {}, {}, {}}, BlobHold::memory);
  EXPECT_FALSE(rx.abort(BlobAbort{5}));
  ASSERT_NE(rx.current(), nullptr);
  auto next = rx.open(Blob{5, "image", 3, {}, {}, {}}, BlobHold::memory);
  ASSERT_TRUE(next.previous);
  EXPECT_EQ(next.previous->how, BlobClose::replaced);
  EXPECT_EQ(next.previous->header.id, 4u);
  EXPECT_EQ(rx.drop()->how, BlobClose::dropped);
  EXPECT_FALSE(rx.drop());
}

// A memory blob is refused on its announced size alone, however large, and its bytes are then only counted.
TEST(ProtoBlobFraming, MemoryLimitDecidedBeforeAnyByte) {
  BlobReceiver rx(BlobLimits{16});
  EXPECT_FALSE(rx.open(Blob{1, "image", 16, {}, {}, {}}, BlobHold::memory).refused);
  EXPECT_EQ(rx.hold(), BlobHold::memory);

  BlobReceiver big;  // the default limit: 32 MiB, equal allowed
  EXPECT_FALSE(big.open(Blob{1, "image", 33'554'432, {}, {}, {}}, BlobHold::memory).refused);
  EXPECT_TRUE(big.open(Blob{2, "image", 33'554'433, {}, {}, {}}, BlobHold::memory).refused);
  auto huge = big.open(Blob{3, "image", UINT64_MAX, {}, {}, {}}, BlobHold::memory);
  EXPECT_TRUE(huge.refused);
  EXPECT_EQ(big.hold(), BlobHold::discard);
  const Bytes piece = pattern(kHostPieceBytes);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(big.piece(piece).result, BlobReceiver::PieceResult::taken);
  EXPECT_EQ(big.received(), 4u * kHostPieceBytes);
  auto closed = big.end(BlobEnd{3, ""});
  EXPECT_EQ(closed->hold, BlobHold::discard);
  EXPECT_TRUE(closed->data.empty());

  // A stream blob may announce any size; the caller's target decides.
  EXPECT_FALSE(big.open(Blob{4, "fm", UINT64_MAX, 1u, 0u, {}}, BlobHold::stream).refused);
}

TEST(ProtoBlobFraming, SenderRefusesWhatTheReceiverWouldRefuse) {
  BlobSender tx(Blob{1, "file", 4, 7u, 0u, {}});
  EXPECT_FALSE(tx.end());  // nothing sent yet
  ASSERT_TRUE(tx.piece(Bytes{1, 2, 3}));
  EXPECT_FALSE(tx.piece(Bytes{4, 5}));  // would pass the announced 4
  EXPECT_EQ(tx.sent(), 3u);
  ASSERT_TRUE(tx.piece(Bytes{4}));
  auto end = tx.end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, blob_header_json(BlobEnd{1, reference_hex(Bytes{1, 2, 3, 4})}));
  EXPECT_FALSE(tx.end());
  EXPECT_FALSE(tx.piece(Bytes{}));
  EXPECT_EQ(tx.abort_json(), R"({"t":"blob_abort","id":1})");
}

}  // namespace
}  // namespace pontra::session
