/*
 * Checks how an update feed is read: whether one version string is newer than another, how a
 * version splits into numbers, and how a JSON body becomes an update or a FeedError. Two tables of
 * cases drive the parameterised tests, and plain tests beside them check the values that come out.
 * The feeds are put together as raw text by feedWith and asset, so a case can carry a wrong type
 * or a broken value as easily as a good one. The tests share no state and need no server, since
 * the functions take strings.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "update/updater.hpp"

namespace quen {
namespace {

// The comparison has a direction: `newer` tells whether `feed` beats `current`, so equal versions
// are false. Some pairs stand in the table both ways round to pin that down.
struct VersionCase {
  const char* feed;
  const char* current;
  bool newer;
};
// Short test names in listings.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.feed << " vs " << c.current; }

class VersionComparison : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionComparison, DecidesWhetherTheFeedIsNewer) {
  const auto& c = GetParam();
  EXPECT_EQ(update::isNewer(c.feed, c.current), c.newer) << c.feed << " against " << c.current;
}

// Parts compare as numbers from the left, so 1.10 beats 1.9 because 10 > 9. "2.0+99" counts as
// 2.0, which is below 2.0.1 whatever follows the plus. "1.3-beta" has the parts 1 and "3-beta";
// the second is no number and becomes 0, so it equals 1.0 but beats 0.9. The twenty-digit number
// doesn't fit 64 bits and becomes 0, while the largest signed 64-bit value still counts as itself.
INSTANTIATE_TEST_SUITE_P(Versions, VersionComparison,
                         ::testing::Values(VersionCase{"1.10", "1.9", true},      // numbers, not text
                                           VersionCase{"1.9", "1.10", false},
                                           VersionCase{"2.0.0", "2.0", false},     // missing parts are 0
                                           VersionCase{"2.0.1", "2.0", true},
                                           VersionCase{"2.0+99", "2.0.1", false},  // build metadata ignored
                                           VersionCase{"2.1+7", "2.1+3", false},
                                           VersionCase{"+2.0", "1.9", true},       // empty pieces dropped
                                           VersionCase{"1..2", "1.2", false},
                                           VersionCase{"1.3-beta", "1.0", false},  // not a number: 0
                                           VersionCase{"1.3-beta", "0.9", true},
                                           VersionCase{"0", "-1", true},           // signed numbers
                                           VersionCase{"-", "0", false},
                                           VersionCase{"99999999999999999999", "1", false},  // too big: 0
                                           VersionCase{"9223372036854775807", "1", true},
                                           VersionCase{"", "", false},
                                           VersionCase{"+++", "0.0", false},
                                           VersionCase{"1", "", true},
                                           VersionCase{"10", "9.99", true}));

// A part that is no number keeps its place as 0, so the parts after it don't move up: "1.x.-3"
// gives 1, 0, -3. A string of plus signs alone gives an empty list, not a single 0.
TEST(VersionComponents, ReadTheReleasePart) {
  EXPECT_EQ(update::versionComponents("2.0.1+7"), (std::vector<std::int64_t>{2, 0, 1}));
  EXPECT_EQ(update::versionComponents("1.x.-3"), (std::vector<std::int64_t>{1, 0, -3}));
  EXPECT_TRUE(update::versionComponents("++").empty());
}

// 64 lower-case hex digits, the length the feed reader asks for. The lower case matters too: a
// later test feeds it in upper case and expects this exact text back.
constexpr const char* sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

constexpr const char* here = "linux-x86_64";  // the archive key these feeds are read with

// `extra` is pasted between the version and the archive, so it must be empty or end with a comma.
// `archive` goes in without quotes and must be a JSON value itself.
std::string feedWith(const std::string& archive, const std::string& extra = R"("build":12,"notes":"Faster.",)") {
  return R"({"version":"1.4",)" + extra + R"(")" + here + R"(":)" + archive + "}";
}
// The size is passed as text and pasted in without quotes. That lets a case give -5, or "5" with
// its own quotes to make it a JSON string.
std::string asset(const std::string& url, const std::string& sha256 = sha, const std::string& size = "1000") {
  return R"({"url":")" + url + R"(","sha256":")" + sha256 + R"(","size":)" + size + "}";
}

// `name` becomes part of the test's name, so it must be unique in the table and hold just letters,
// digits or underscores.
struct FeedCase {
  const char* name;
  std::string body;
  bool accepted;
};
// Short test names in listings.
void PrintTo(const FeedCase& c, std::ostream* out) { *out << c.name; }

class FeedReading : public ::testing::TestWithParam<FeedCase> {};

// A refusal has to be a FeedError: any other exception, such as one escaping from a JSON parser,
// fails the case too.
TEST_P(FeedReading, AcceptsOnlyUsableFeeds) {
  const auto& c = GetParam();
  if (c.accepted) EXPECT_NO_THROW(update::readFeed(c.body, here)) << c.body;
  else EXPECT_THROW(update::readFeed(c.body, here), update::FeedError) << c.body;
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, FeedReading,
    ::testing::Values(
        FeedCase{"https", feedWith(asset("https://downloads.example.org/PomsyFerrow-1.4.zip")), true},
        FeedCase{"plainHttpElsewhere", feedWith(asset("http://downloads.example.org/a.zip")), false},
        FeedCase{"plainHttpLoopback", feedWith(asset("http://127.0.0.1:8123/a.zip")), true},
        FeedCase{"plainHttpLocalhost", feedWith(asset("http://localhost/a.dmg")), true},
        FeedCase{"otherSchemeLoopback", feedWith(asset("ftp://127.0.0.1/a.zip")), true},
        FeedCase{"loopbackLookalike", feedWith(asset("http://127.0.0.1.example.org/a.zip")), false},
        FeedCase{"httpsUpperCaseScheme", feedWith(asset("HTTPS://downloads.example.org/a.zip")), false},
        FeedCase{"notAUrl", feedWith(asset("not a url")), false},
        FeedCase{"sha63", feedWith(asset("https://x.org/a.zip", std::string(63, 'a'))), false},
        FeedCase{"sha65", feedWith(asset("https://x.org/a.zip", std::string(65, 'a'))), false},
        FeedCase{"shaNotHexButLongEnough", feedWith(asset("https://x.org/a.zip", std::string(64, 'z'))), true},
        FeedCase{"sizeZero", feedWith(asset("https://x.org/a.zip", sha, "0")), false},
        FeedCase{"sizeNegative", feedWith(asset("https://x.org/a.zip", sha, "-5")), false},
        FeedCase{"sizeText", feedWith(asset("https://x.org/a.zip", sha, "\"5\"")), false},
        FeedCase{"noArchive", R"({"version":"1.4"})", false},
        FeedCase{"nullArchive", R"({"version":"1.4","linux-x86_64":null})", false},
        FeedCase{"onlyTheMacArchive", R"({"version":"1.4","mac":)" + asset("https://x.org/a.zip") + "}", false},
        FeedCase{"onlyAnotherMachine", R"({"version":"1.4","linux-aarch64":)" + asset("https://x.org/a.tar.xz") + "}", false},
        FeedCase{"archiveNotAnObject", R"({"version":"1.4","linux-x86_64":"https://x.org/a.zip"})", false},
        FeedCase{"signatureNotText", feedWith(R"({"url":"https://x.org/a","sha256":")" + std::string(sha) +
                                              R"(","size":5,"signature":5})"), false},
        FeedCase{"noVersion", R"({"linux-x86_64":)" + asset("https://x.org/a.zip") + "}", false},
        FeedCase{"buildAsText", feedWith(asset("https://x.org/a.zip"), R"("build":"12",)"), false},
        FeedCase{"unknownKeys", feedWith(asset("https://x.org/a.zip"), R"("linux":{"url":1},)"), true},
        FeedCase{"notJson", "<html>maintenance</html>", false},
        FeedCase{"emptyBody", "", false},
        FeedCase{"array", "[]", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first feed has no build, notes or signature, which come out as 0 and empty texts. Its size
// of 123456789012 is beyond 32 bits and must survive whole.
TEST(FeedReading, FillsTheUpdateWithDefaultsAndLowerCaseFingerprint) {
  auto upper = std::string(sha);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto u = update::readFeed(feedWith(asset("https://x.org/a.zip", upper, "123456789012"), ""), here);
  EXPECT_EQ(u, (Updater::Update{"1.4", 0, "", "https://x.org/a.zip", sha, 123456789012, ""}));
  auto full = update::readFeed(feedWith(asset("https://x.org/a.zip")), here);
  EXPECT_EQ(full.build, 12);
  EXPECT_EQ(full.notes, "Faster.");
}

// One feed serves every machine: each reads the archive under its own key, with its signature.
TEST(FeedReading, EachMachineTakesItsOwnArchive) {
  // The three archives differ in address and size, so a mix-up between keys shows at once. The mac
  // one carries no signature, which must not stop the others from being read.
  const std::string feed = R"({"version":"2.0","mac":{"url":"https://x.org/mac.zip","sha256":")" + std::string(sha) +
                           R"(","size":1},"linux-x86_64":{"url":"https://x.org/x86_64.tar.xz","sha256":")" +
                           std::string(sha) + R"(","size":2,"signature":"c2lnLXg4Ng=="},"linux-aarch64":{"url":)"
                           R"("https://x.org/aarch64.tar.xz","sha256":")" + std::string(sha) +
                           R"(","size":3,"signature":"c2lnLWFybQ=="}})";
  struct Case {
    const char* machine;
    const char* key;
    const char* url;
    std::int64_t size;
    const char* signature;
  };
  for (const auto& c : {Case{"x86_64", "linux-x86_64", "https://x.org/x86_64.tar.xz", 2, "c2lnLXg4Ng=="},
                        Case{"aarch64", "linux-aarch64", "https://x.org/aarch64.tar.xz", 3, "c2lnLWFybQ=="}}) {
    EXPECT_EQ(update::assetKey(c.machine), c.key);
    auto u = update::readFeed(feed, update::assetKey(c.machine));
    EXPECT_EQ(u.url, c.url) << c.machine;
    EXPECT_EQ(u.size, c.size) << c.machine;
    EXPECT_EQ(u.signature, c.signature) << c.machine;
  }
  // A machine without an archive in the feed gets an error, not another machine's archive.
  EXPECT_THROW(update::readFeed(feed, update::assetKey("riscv64")), update::FeedError);
  // The value depends on where the tests run, so no more than its presence can be checked.
  EXPECT_FALSE(update::thisMachine().empty());
}

}  // namespace
}  // namespace quen
