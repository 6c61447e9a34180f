// The phone's stored state, pairing payload texts and addresses: no desktop needed.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop.hpp"
#include "phone/phone_client.hpp"

namespace quen::phone {
namespace {

using test::TempFolder;

// Checks how the phone's state survives a trip through a file, and how pairing texts and addresses
// are parsed. The state tests save into a temporary folder, load the file back and compare the
// fields and the permission bits. The parsing tests run tables of good and bad texts and expect a
// PhoneError for each bad one. The sample code built here feeds both the state and the pairing
// tests; its three byte fields have different fill values, so a mix-up between them shows as a
// mismatch.
LinkPairingCode sampleCode() {
  LinkPairingCode code;
  code.id = "0123456789abcdef";
  code.name = "Desk";
  code.key = Bytes(32, 1);
  code.sk = Bytes(32, 2);
  code.s = Bytes(32, 3);
  code.a = {"192.168.1.20:52700"};
  return code;
}

TEST(PhoneState, SavesAndLoadsEverythingWithPrivateMode) {
  TempFolder dir;
  // Nothing here creates "deep", so saving has to make the missing parent folder itself.
  auto file = dir / "deep" / "state.json";
  PhoneState state = PhoneState::create("My phone");
  state.home = homeFromCode(sampleCode());
  state.receipts["/photos/a.jpg"] = {"2024/03-March/a.jpg", 12, std::string(64, 'a')};
  // Inode numbers may use all 64 bits.
  state.fingerprints["/photos/a.jpg"] = {{0xfffffffffffffff0u, 12, 1'700'000'000'123'456'789, 1'700'000'001'000'000'001},
                                         std::string(64, 'a')};

  saveState(state, file);
  PhoneState back = loadState(file);

  EXPECT_EQ(back.identity.storedForm(), state.identity.storedForm());
  EXPECT_EQ(back.name, "My phone");
  EXPECT_EQ(back.home, state.home);
  EXPECT_EQ(back.receipts, state.receipts);
  EXPECT_EQ(back.fingerprints, state.fingerprints);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written through a temporary file: nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(PhoneState, ReplacingKeepsPrivateModeAndUnpairedStateHasNoHome) {
  TempFolder dir;
  auto file = dir / "state.json";
  // The old file is made readable by everyone first, so a save that kept the replaced file's mode
  // would end at 0644 and fail below.
  test::writeFile(file, asBytes("old"));
  ::chmod(file.c_str(), 0644);
  PhoneState state = PhoneState::create("p");
  saveState(state, file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(loadState(file).home.has_value());
}

TEST(PhoneState, UnusableFilesAreBadState) {
  TempFolder dir;
  PhoneState good = PhoneState::create("p");
  // A valid identity lets the later cases fail for their own defect and not for a bad identity.
  std::string identity = base64Encode(good.identity.storedForm());
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"no identity", R"({"name":"p"})"},
      {"short identity", R"({"identity":")" + base64Encode(Bytes(63, 1)) + R"(","name":"p"})"},
      {"no name", R"({"identity":")" + identity + R"("})"},
      {"broken home", R"({"identity":")" + identity + R"(","name":"p","home":{"id":"x"}})"},
  };
  for (const auto& [what, text] : cases) {
    auto file = dir / "state.json";
    test::writeFile(file, asBytes(text));
    try {
      loadState(file);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << what << ": loaded";
    } catch (const PhoneError& e) {
      EXPECT_EQ(e.kind(), PhoneError::Kind::badState) << what;
    }
  }
  // For a missing file only the exception type is checked, not its kind.
  EXPECT_THROW(loadState(dir / "missing.json"), PhoneError);
}

TEST(PhonePairingText, ReadsPayloadsAndRefusesOthers) {
  LinkPairingCode code = sampleCode();
  EXPECT_EQ(parsePairingText("  " + pairingPayload(code) + "\n"), code);
  // The home takes every field of the code except s, which is not carried over.
  EXPECT_EQ(homeFromCode(code), (LinkPairedHome{code.id, code.name, code.key, code.sk, code.a}));

  // Encodes a copy of the good code with one field resized, so that the length is the only thing
  // wrong with the payload.
  auto withKey = [&](Bytes LinkPairingCode::*field, std::size_t size) {
    LinkPairingCode c = code;
    c.*field = Bytes(size, 7);
    return pairingPayload(c);
  };
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"other scheme", "http://pair?d=" + pairingPayload(code).substr(14)},
      {"not Base64url", "quen://pair?d=***"},
      {"not a code", "quen://pair?d=" + base64UrlEncode(asBytes(R"({"v":1})"))},
      {"short key", withKey(&LinkPairingCode::key, 31)},
      {"long signing key", withKey(&LinkPairingCode::sk, 33)},
      {"short secret", withKey(&LinkPairingCode::s, 16)},
  };
  for (const auto& [what, text] : bad) {
    try {
      parsePairingText(text);
      ADD_FAILURE() << what << ": accepted";
    } catch (const PhoneError& e) {
      EXPECT_EQ(e.kind(), PhoneError::Kind::badPayload) << what;
    }
  }
}

TEST(PhoneAddress, SplitsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  // Port 65536 is one more than 16 bits hold and would wrap to 0 if merely cast; "12x" would pass
  // as 12 if trailing characters were ignored. An IPv6 host needs brackets, which are not part of
  // the parsed host.
  const std::vector<Case> cases = {
      {"127.0.0.1:52700", "127.0.0.1", 52700},
      {"[::1]:8080", "::1", 8080},
      {"desk.local:1", "desk.local", 1},
      {"127.0.0.1", nullptr, 0},
      {":52700", nullptr, 0},
      {"host:", nullptr, 0},
      {"host:0", nullptr, 0},
      {"host:65536", nullptr, 0},
      {"host:12x", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"[::1]80", nullptr, 0},
  };
  for (const auto& c : cases) {
    if (!c.host) {
      EXPECT_THROW(parseAddress(c.text), PhoneError) << c.text;
      continue;
    }
    HostPort hp = parseAddress(c.text);
    EXPECT_EQ(hp.host, c.host) << c.text;
    EXPECT_EQ(hp.port, c.port) << c.text;
  }
}

TEST(PhoneErrorText, NamesKindAndDetail) {
  EXPECT_STREQ(PhoneError(PhoneError::Kind::badReceipt, "a.jpg").what(), "badReceipt(\"a.jpg\")");
  // With an empty detail the text is the bare kind, without parentheses or quotes.
  EXPECT_STREQ(PhoneError(PhoneError::Kind::notPaired, "").what(), "notPaired");
}

}  // namespace
}  // namespace quen::phone
