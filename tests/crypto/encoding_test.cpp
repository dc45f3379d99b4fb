#include "crypto/encoding.hpp"

#include <gtest/gtest.h>

#include "crypto/phc.hpp"

namespace pontra::crypto {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Url, RoundTripsEveryTailLength) {
  struct Case {
    std::string_view plain, url, standard;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg", "Zg"}, Case{"fo", "Zm8", "Zm8"}, Case{"foo", "Zm9v", "Zm9v"},
                        Case{"\xfb\xff", "-_8", "+/8"}, Case{"\xfb\xff\xbf", "-_-_", "+/+/"}}) {
    EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.url);
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.standard);
    auto back = base64url_decode(c.url);
    ASSERT_TRUE(back) << c.url;
    EXPECT_EQ(*back, bytes_of(c.plain));
    auto back_std = base64_decode(c.standard);
    ASSERT_TRUE(back_std) << c.standard;
    EXPECT_EQ(*back_std, bytes_of(c.plain));
  }
}

TEST(Base64Url, DecoderRefusals) {
  struct Case {
    std::string_view text, error;
  };
  for (const Case& c : {
           Case{"Zg==", "invalid base64 character"},  // padding
           Case{"Zm8=", "invalid base64 character"},
           Case{"+/8", "invalid base64 character"},  // standard alphabet in a URL-safe text
           Case{"Zm 8", "invalid base64 character"},
           Case{"Z", "invalid base64 length"},
           Case{"Zm9vY", "invalid base64 length"},
           Case{"Zh", "invalid base64 trailing bits"},  // "Zg" with a stray low bit
           Case{"Zm9", "invalid base64 trailing bits"},
       }) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  EXPECT_FALSE(base64_decode("-_8"));
}

TEST(Base64Padded, EncodesAndDecodesOnlyTheCanonicalPaddedForm) {
  for (auto [text, plain] : {std::pair<std::string_view, std::string_view>{"", ""},
                             {"Zg==", "f"},
                             {"Zm8=", "fo"},
                             {"Zm9v", "foo"},
                             {"+/8=", "\xfb\xff"},
                             {"Zm9vYg==", "foob"}}) {
    auto r = base64_padded_decode(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, bytes_of(plain)) << text;
    EXPECT_EQ(base64_padded_encode(bytes_of(plain)), text);
  }
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zm8", "Zm8==", "Zm9v====", "Z===", "Zg==Zg==", "Zm=v", "Zm9v\n",
                               " Zm9v", "Zm9\tv", "data:image/jpeg;base64,Zm9v", "-_8=", "Zh==", "Zm9=", "=Zm9"}) {
    EXPECT_FALSE(base64_padded_decode(bad)) << bad;
  }
}

TEST(HexCodec, EncodesLowerAndDecodesEitherCase) {
  Bytes b{0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(hex_encode(b), "00ab7fff");
  EXPECT_EQ(hex_decode("00AB7fFf"), b);
  EXPECT_FALSE(hex_decode("0"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_FALSE(hex_decode("+1"));
}

TEST(Phc, ParsesAndFormatsBack) {
  std::string_view text =
      "$argon2id$v=19$m=19456,t=2,p=1$cG9udHJhLXNhbHQtMDAwMQ$Zp4oNMy4WQi8zi5d8Y+XlwYOUdDrstMKa9odKGGcr1E";
  auto phc = parse_phc(text);
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->id, "argon2id");
  EXPECT_EQ(phc->version, 19u);
  EXPECT_EQ(phc->param("m"), "19456");
  EXPECT_EQ(phc->param("p"), "1");
  EXPECT_EQ(*phc->salt, bytes_of("pontra-salt-0001"));
  EXPECT_EQ(phc->hash->size(), 32u);
  EXPECT_EQ(format_phc(*phc), text);
}

TEST(Phc, Grammar) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (const Case& c : {
           Case{"$argon2i", true},
           Case{"$argon2d$m=8,t=1,p=1", true},
           Case{"$argon2i$m=8,t=1,p=1$c2FsdHNhbHQ", true},
           Case{"$scrypt$ln=4$c2FsdHNhbHQ$aGFzaA", true},
           Case{"argon2id$v=19", false},  // no leading "$"
           Case{"$", false},
           Case{"$Argon2id", false},               // upper case in the identifier
           Case{"$argon2id$", false},              // empty field
           Case{"$argon2id$v=019$m=8", false},     // leading zero
           Case{"$argon2id$v=4294967296", false},  // beyond 32 bits
           Case{"$argon2id$m=8,m=9", false},       // repeated parameter
           Case{"$argon2id$m=8,,t=1", false},
           Case{"$argon2id$m=$c2FsdA", false},
           Case{"$argon2id$m=8$c2FsdA=$aGFzaA", false},  // padded salt
           Case{"$argon2id$m=8$c2Fsd!$aGFzaA", false},
           Case{"$argon2id$m=8$c2FsdA$aGFzaA$extra", false},
       }) {
    EXPECT_EQ(parse_phc(c.text).has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace pontra::crypto
