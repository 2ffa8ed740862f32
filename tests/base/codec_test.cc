#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"

namespace korvo {
namespace {

struct Vector {
  std::string plain;
  std::string b64;
  std::string b32;
};

// RFC 4648 section 10.
const std::vector<Vector> kRfcVectors = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

std::string stripPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(Codec, RfcVectorsAllForms) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(base64Encode(v.plain, Base64::kStd), v.b64);
    EXPECT_EQ(base64Encode(v.plain, Base64::kStdRaw), stripPadding(v.b64));
    EXPECT_EQ(base32Encode(v.plain), v.b32);
    EXPECT_EQ(base32Encode(v.plain, false), stripPadding(v.b32));
    EXPECT_EQ(*base64Decode(v.b64, Base64::kStd), v.plain);
    EXPECT_EQ(*base64Decode(stripPadding(v.b64), Base64::kURLRaw), v.plain);
    EXPECT_EQ(*base32Decode(v.b32), v.plain);
    EXPECT_EQ(*base32Decode(stripPadding(v.b32), false), v.plain);
  }
}

TEST(Codec, UrlAndStdAlphabetsDiffer) {
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64Encode(bytes, Base64::kStd), "+/+/");
  EXPECT_EQ(base64Encode(bytes, Base64::kURL), "-_-_");
  EXPECT_FALSE(base64Decode("-_-_", Base64::kStd).ok());
  EXPECT_FALSE(base64Decode("+/+/", Base64::kURL).ok());
  EXPECT_EQ(base64Encode("\xfb\xff", Base64::kURL), "-_8=");
  EXPECT_EQ(base64Encode("\xfb\xff", Base64::kURLRaw), "-_8");
}

TEST(Codec, RoundTripEveryLengthAndKind) {
  const std::string data = randomBytes(70);
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::string_view in(data.data(), n);
    for (Base64 kind : {Base64::kStd, Base64::kStdRaw, Base64::kURL, Base64::kURLRaw}) {
      Result<std::string> back = base64Decode(base64Encode(in, kind), kind);
      ASSERT_TRUE(back.ok()) << n << " " << back.error().message();
      EXPECT_EQ(*back, in);
    }
    for (bool padded : {true, false}) {
      Result<std::string> back = base32Decode(base32Encode(in, padded), padded);
      ASSERT_TRUE(back.ok()) << n << " " << back.error().message();
      EXPECT_EQ(*back, in);
    }
    EXPECT_EQ(*hexDecode(hexEncode(in)), in);
  }
}

// Each of these differs from what the encoder writes, so each must be refused.
TEST(Codec, Base64RefusesNonCanonicalText) {
  struct Case {
    std::string text;
    Base64 kind;
  };
  const std::vector<Case> cases = {
      {"Zh==", Base64::kStd},      // "f" with non-zero trailing bits
      {"Zm9=", Base64::kStd},      // "fo" with non-zero trailing bits
      {"Zh", Base64::kStdRaw},     // same, unpadded
      {"Zm9", Base64::kURLRaw},    // same, unpadded
      {"Zg", Base64::kStd},        // padding missing
      {"Zg=", Base64::kStd},       // padding short
      {"Zg===", Base64::kStd},     // padding long
      {"Zm8==", Base64::kStd},     // padding long for two bytes
      {"Zm9v====", Base64::kStd},  // a whole block of padding
      {"====", Base64::kStd},
      {"Z===", Base64::kStd},      // one symbol cannot hold a byte
      {"Z", Base64::kStdRaw},
      {"Zg==Zg==", Base64::kStd},  // padding inside
      {"Zg==", Base64::kStdRaw},   // padding in raw mode
      {"Zm8=", Base64::kURLRaw},
      {"Zm9v\n", Base64::kStd},    // white space
      {"Zm9v Zm9v", Base64::kStd},
      {" Zm9v", Base64::kStdRaw},
      {"Zm9v\r\nZm9v", Base64::kStd},
      {"Zm-v", Base64::kStd},      // URL alphabet in standard mode
      {"Zm+v", Base64::kURL},      // standard alphabet in URL mode
      {"Zm9*", Base64::kStd},
      {std::string("Zm9\0", 4), Base64::kStd},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(base64Decode(c.text, c.kind).ok()) << c.text;
  }
}

TEST(Codec, Base32RefusesNonCanonicalText) {
  struct Case {
    std::string text;
    bool padded;
  };
  const std::vector<Case> cases = {
      {"MZ======", true},     // "f" with non-zero trailing bits
      {"MZ", false},
      {"MZXW6YR=", true},     // "foob" with non-zero trailing bits
      {"my======", true},     // lower case
      {"M1======", true},     // '1' is not in the alphabet
      {"MY=====", true},      // length not a multiple of 8
      {"MY", true},           // padding missing
      {"MYA=====", true},     // three symbols never end a block
      {"MYA", false},
      {"M", false},
      {"MY======", false},    // padding in raw mode
      {"MY======MY======", true},
      {"MZXW 6===", true},
      {"========", true},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(base32Decode(c.text, c.padded).ok()) << c.text;
  }
}

TEST(Codec, Hex) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*hexDecode("00abFF"), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(*hexDecode(""), "");
  for (const char* bad : {"abc", "0g", "g0", " 00", "0x00", "--"}) {
    EXPECT_FALSE(hexDecode(bad).ok()) << bad;
  }
}

TEST(Codec, RandomSecretIsUnpaddedBase64UrlOf32Bytes) {
  const std::string a = randomSecret();
  const std::string b = randomSecret();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  Result<std::string> raw = base64Decode(a, Base64::kURLRaw);
  ASSERT_TRUE(raw.ok()) << a;
  EXPECT_EQ(raw->size(), 32u);
}

}  // namespace
}  // namespace korvo
