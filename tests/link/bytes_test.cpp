#include <gtest/gtest.h>

#include "link/bytes.hpp"

namespace quen {
namespace {

struct Base64Case {
  std::string_view plain;
  std::string_view standard;
  std::string_view url;
};

// RFC 4648 section 10 test vectors, and bytes that use the last two alphabet characters.
TEST(Base64, EncodesAndDecodesKnownVectors) {
  const Base64Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.standard);
    EXPECT_EQ(base64UrlEncode(asBytes(c.plain)), c.url);
    EXPECT_EQ(base64Decode(c.standard), toBytes(c.plain));
    EXPECT_EQ(base64UrlDecode(c.url), toBytes(c.plain));
  }
}

TEST(Base64, StandardDecodingIsStrict) {
  const std::string_view bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Z===",      // three padding characters
      "====",      // padding only
      "Zh==",      // stray bits in the last character
      "Zm9=",      // stray bits with one "="
      "Zm9v\n",    // whitespace
      "Zm 9v",     // whitespace inside
      "-_-_",      // URL-safe alphabet
      "Zg==Zg==",  // padding in the middle
      "=Zg=",      // padding first
      "Zm9v!A==",  // character outside the alphabet
  };
  for (auto text : bad) EXPECT_FALSE(base64Decode(text).has_value()) << text;
}

TEST(Base64, UrlDecodingRejectsPaddingAndTheStandardAlphabet) {
  for (std::string_view text : {"Zg==", "+/+/", "Z", "Zh", "Zm9v="}) EXPECT_FALSE(base64UrlDecode(text).has_value()) << text;
}

TEST(Hex, IsLowercaseTwoDigitsPerByte) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(hexEncode(Bytes{}), "");
}

}  // namespace
}  // namespace quen
