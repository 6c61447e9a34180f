/*
 * Pins the JSON form of link messages, catalogs and phone info: key order, how bytes and absent
 * values are written, and which input is refused. Messages pass through encodeMessage and
 * decodeMessage behind two text helpers, the other types through json::encode and json::decode.
 * Round trips compare whole structures; the exact strings are needed as well, since an encoder and
 * decoder that changed together would still agree with each other.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "link/message.hpp"

namespace quen {
namespace {

// The string is copied while the encoded bytes, a temporary, are still alive.
std::string encoded(const LinkMessage& m) { return std::string(asText(encodeMessage(m))); }
LinkMessage decoded(std::string_view text) { return decodeMessage(asBytes(text)); }

TEST(LinkMessageJson, TypeAloneIsTheOnlyKey) { EXPECT_EQ(encoded(LinkMessage::of("bye")), R"({"type":"bye"})"); }

// The fields are set in a different order from the one expected in the text, so the order must
// come from the type and not from the assignments.
TEST(LinkMessageJson, WritesCompactlyOnlyThePresentKeysInFieldOrder) {
  LinkMessage m = LinkMessage::of("welcome");
  m.laptop = true;
  m.version = "1.2";
  m.id = "0123456789abcdef";
  m.name = "Desk \"A\"";
  EXPECT_EQ(encoded(m), R"({"type":"welcome","name":"Desk \"A\"","id":"0123456789abcdef","version":"1.2","laptop":true})");
}

// Fills the fields with values that are easy to lose: false, empty bytes, the largest 64-bit
// integer, a negative size, a null between two thumbs. A field added to LinkMessage must be set
// here too, or the round trip does not cover it.
LinkMessage everyField() {
  LinkMessage m = LinkMessage::of("offer");
  m.name = "Phone";
  m.id = "00ff00ff00ff00ff";
  m.key = Bytes(32, 0xab);
  m.proof = Bytes(32, 0x01);
  m.folder = "Camera";
  m.fileName = "IMG_0001.HEIC";
  m.size = std::numeric_limits<std::int64_t>::max();
  m.sha256 = std::string(64, 'a');
  m.date = 1700000000.25;
  m.have = false;
  m.path = "2024/01/IMG_0001.HEIC";
  m.signature = Bytes{};
  m.files = std::vector<LinkFileRef>{{"a.jpg", 1, std::nullopt}, {"b|c.jpg", -1, std::string(64, 'f')}};
  m.present = std::vector<bool>{true, false};
  m.data = toBytes("{\"x\":1}");
  m.reason = "diskFull";
  LinkPhoneInfo info;
  info.system = "17.4";
  // This is 2 to the power 38, or 274877906944. The LL suffix keeps the shift out of 32-bit int,
  // where it would overflow.
  info.storageTotal = 256LL << 30;
  info.lastBackup = 1.5;
  info.run = LinkBackupRun{3, 10, 1000, 5000, true};
  m.info = info;
  m.version = "2.0";
  m.laptop = true;
  m.results = std::vector<std::string>{"ok", "damaged", "missing"};
  m.device = "iPhone \u00e9";
  m.thumbs = std::vector<std::optional<Bytes>>{Bytes{1, 2, 3}, std::nullopt, Bytes{}};
  return m;
}

TEST(LinkMessageJson, EveryFieldSurvivesARoundTrip) {
  auto m = everyField();
  EXPECT_EQ(decodeMessage(encodeMessage(m)), m);
}

TEST(LinkMessageJson, AbsentAndNullReadAlike) {
  // Null is accepted for an optional field only; a null type is among the refused texts further
  // down.
  EXPECT_EQ(decoded(R"({"type":"welcome"})"), decoded(R"({"type":"welcome","laptop":null})"));
  EXPECT_FALSE(decoded(R"({"type":"welcome","laptop":null,"info":null})").laptop.has_value());
}

TEST(LinkMessageJson, UnknownKeysAreIgnoredAndAnyValidJsonIsRead) {
  auto m = decoded("\n{ \"future\" : {\"x\":[1,2]}, \"size\": 5 ,\"type\":\"o\\u0066fer\" }  ");
  LinkMessage expected = LinkMessage::of("offer");
  expected.size = 5;
  EXPECT_EQ(m, expected);
}

TEST(LinkMessageJson, ThumbsKeepANullInTheMiddle) {
  LinkMessage m = LinkMessage::of("thumbs");
  m.thumbs = std::vector<std::optional<Bytes>>{Bytes{0xff}, std::nullopt, Bytes{0x00}};
  // The null keeps its place, so the entry after it does not move up. A single byte becomes two
  // characters and two padding signs: 0xff is "/w==" and 0x00 is "AA==".
  EXPECT_EQ(encoded(m), R"({"type":"thumbs","thumbs":["/w==",null,"AA=="]})");
  EXPECT_EQ(decoded(encoded(m)), m);
}

TEST(LinkMessageJson, BytesAreStandardPaddedBase64) {
  LinkMessage m = LinkMessage::of("hello");
  // Three bytes of 0xfb encode as "+/v7", so both characters that differ in the URL-safe alphabet
  // occur. 32 bytes are ten groups of three and two bytes over: 11 groups of four characters, 44
  // in all, the last one padding.
  m.key = Bytes(32, 0xfb);
  auto json = Json::parse(encoded(m));
  auto key = json["key"].get<std::string>();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_NE(key.find('+'), std::string::npos);  // not the URL-safe alphabet
  EXPECT_EQ(decoded(encoded(m)).key, m.key);
}

TEST(LinkMessageJson, FileRefNeedsPathAndSizeButNotSha) {
  auto m = decoded(R"({"type":"check","files":[{"path":"a.jpg","size":3}]})");
  ASSERT_TRUE(m.files);
  EXPECT_EQ(m.files->at(0), (LinkFileRef{"a.jpg", 3, std::nullopt}));
  // A missing required key fails the whole message; the entry is not just dropped.
  EXPECT_THROW(decoded(R"({"type":"check","files":[{"path":"a.jpg"}]})"), JsonDecodeError);
  EXPECT_THROW(decoded(R"({"type":"check","files":[{"size":3}]})"), JsonDecodeError);
}

TEST(LinkMessageJson, IntegersAreWholeAndWithinSigned64Bits) {
  EXPECT_EQ(decoded(R"({"type":"t","size":9223372036854775807})").size, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(decoded(R"({"type":"t","size":-9223372036854775808})").size, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decoded(R"({"type":"t","size":0})").size, 0);
  // The first value is one above the maximum and must not wrap round to the minimum. 1.5 must not
  // be cut to 1, and 1e30 is whole but far out of range.
  for (auto text : {R"({"type":"t","size":9223372036854775808})", R"({"type":"t","size":-9223372036854775810000})",
                    R"({"type":"t","size":1.5})", R"({"type":"t","size":1e30})"})
    EXPECT_THROW(decoded(text), JsonDecodeError) << text;
}

TEST(LinkMessageJson, ReadingFailsOnWrongTypesAndNonObjects) {
  // Some of these are near misses: "Zg" would be valid with its padding, "Zg==", the run lacks
  // only bytesTotal, and the last text starts with a complete object. Each must surface as
  // JsonDecodeError; an exception of another type fails the test too.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"("hello")",
      R"({})",
      R"({"type":null})",
      R"({"type":5})",
      R"({"type":"t","name":1})",
      R"({"type":"t","size":"1"})",
      R"({"type":"t","date":"now"})",
      R"({"type":"t","have":1})",
      R"({"type":"t","key":"not base64!"})",
      R"({"type":"t","key":"Zg"})",
      R"({"type":"t","key":[1,2]})",
      R"({"type":"t","present":[1]})",
      R"({"type":"t","results":"ok"})",
      R"({"type":"t","thumbs":[5]})",
      R"({"type":"t","files":{}})",
      R"({"type":"t","info":[]})",
      R"({"type":"t","info":{"run":{"done":1,"total":2,"bytesDone":3}}})",
      R"({"type":"t","info":{"photos":"many"}})",
      R"({"type":"t"} trailing)",
  };
  for (auto text : bad) EXPECT_THROW(decoded(text), JsonDecodeError) << text;
}

TEST(LinkMessageJson, DeepNestingIsRefusedBeforeParsing) {
  // Unknown keys may hold anything, but not thousands of levels of arrays.
  const std::string deep = R"({"type":"t","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_THROW(decoded(deep), JsonDecodeError);
  // Brackets inside strings do not count.
  const std::string inText = R"({"type":"t","name":")" + std::string(1000, '[') + R"("})";
  EXPECT_EQ(decoded(inText).name, std::string(1000, '['));
  // With the outer object this makes 61 levels, which is still accepted.
  const std::string shallow = R"({"type":"t","x":)" + std::string(60, '[') + std::string(60, ']') + "}";
  EXPECT_EQ(decoded(shallow).type, "t");
}

TEST(LinkMessageJson, ANumberThatIsNotFiniteCannotBeWritten) {
  // JSON has no form for these values. Written as null they would read back as absent, so the
  // encoder must throw, however deep the number sits: in the message, in its info or in a file of
  // a catalog.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    LinkMessage m = LinkMessage::of("offer");
    m.date = d;
    EXPECT_THROW(encodeMessage(m), JsonEncodeError);
    LinkMessage info = LinkMessage::of("info");
    info.info = LinkPhoneInfo{};
    info.info->lastBackup = d;
    EXPECT_THROW(encodeMessage(info), JsonEncodeError);
    LinkCatalog catalog{{"A"}, "A", {{"x", 1, d}}};
    EXPECT_THROW(json::encode(catalog), JsonEncodeError);
  }
}

TEST(LinkCatalogJson, RoundTripsAndRequiresItsKeys) {
  LinkCatalog catalog{{"Anna's iPhone", "iPad"}, "iPad", {{"2024/a.jpg", 10, 1700000000.5}, {"b.mov", 0, 0}}};
  auto bytes = json::encode(catalog);
  // The expected beginning is 45 characters long; it fixes devices before device.
  EXPECT_EQ(asText(bytes).substr(0, 45), R"({"devices":["Anna's iPhone","iPad"],"device":)");
  EXPECT_EQ(json::decode<LinkCatalog>(bytes), catalog);
  EXPECT_THROW(json::decode<LinkCatalog>(asBytes(R"({"devices":[],"device":"x"})")), JsonDecodeError);
  // The entry has p and s but not its third value, which is required as well.
  EXPECT_THROW(json::decode<LinkCatalog>(asBytes(R"({"devices":[],"device":"x","files":[{"p":"a","s":1}]})")),
               JsonDecodeError);
}

TEST(LinkPhoneInfoJson, AllKeysOptional) {
  EXPECT_EQ(json::decode<LinkPhoneInfo>(asBytes("{}")), LinkPhoneInfo{});
  EXPECT_EQ(asText(json::encode(LinkPhoneInfo{})), "{}");
  LinkPhoneInfo info;
  info.photos = 12;
  // The fifth value is unset and leaves no key, while the other four are always written.
  info.run = LinkBackupRun{1, 2, 3, 4, std::nullopt};
  EXPECT_EQ(asText(json::encode(info)), R"({"photos":12,"run":{"done":1,"total":2,"bytesDone":3,"bytesTotal":4}})");
  EXPECT_EQ(json::decode<LinkPhoneInfo>(json::encode(info)), info);
}

}  // namespace
}  // namespace quen
