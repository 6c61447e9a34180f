/*
 * Exercises loading, storing and replacing a LinkIdentity on disk, and its 64-byte stored form.
 * The fixture names the place of the item, support/service/identity, below a temporary folder, so
 * a test can put bytes there, call load or loadNoticingDamage, and read back what was stored.
 * Identities are compared through their two public keys. The last test works in memory only,
 * converting an identity to bytes and back.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/crypto.hpp"
#include "support/temp_folder.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view service = "com.zandrel.quenhome.link";

class IdentityStore : public ::testing::Test {
 protected:
  // The folder is only named here, not created: tests create it, put a file in its place, or leave
  // that to load.
  void SetUp() override { support = root / "support"; }

  fs::path file() const { return support / service / "identity"; }
  // A file that cannot be opened reads as empty, so a check for 64 bytes also catches a missing
  // item.
  Bytes stored() const {
    std::ifstream in(file(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void store(const Bytes& bytes) const {
    fs::create_directories(file().parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before load looks at them.
    std::ofstream(file(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
    // ASSERT_EQ needs a void function. After a failed stat the zeroed struct gives mode 0.
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static bool same(const LinkIdentity& a, const LinkIdentity& b) {
    return a.agreementPublic() == b.agreementPublic() && a.signingPublic() == b.signingPublic();
  }

  test::TempFolder root;
  fs::path support;
};

TEST_F(IdentityStore, FirstLoadStoresSixtyFourPrivateBytesThenTheSameKeysReturn) {
  auto first = LinkIdentity::load(service, support);
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(file().parent_path()), 0700u);
  Bytes bytes = stored();
  // Fatal, because taking the first 32 bytes below needs them to be there.
  ASSERT_EQ(bytes.size(), 64u);
  // X25519 private key first, then the Ed25519 seed.
  auto fromFile = LinkIdentity::fromStoredForm(bytes);
  ASSERT_TRUE(fromFile);
  EXPECT_TRUE(same(*fromFile, first));
  // Pins the order of the two halves: swapped halves could still survive fromStoredForm, but not
  // this.
  EXPECT_EQ(X25519PrivateKey::fromRaw(ByteView(bytes).first(32))->publicKey(), first.agreementPublic());

  auto second = LinkIdentity::load(service, support);
  EXPECT_TRUE(same(first, second));
  EXPECT_EQ(first.id(), fingerprint(first.agreementPublic()));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(IdentityStore, ADamagedItemIsKeptBesideItsPlaceAndANewOneStored) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::optional<std::string> keptContent;  // none: not a file
  };
  const std::vector<Case> cases = {
      {"empty", [&] { store({}); }, ""},
      {"63 bytes", [&] { store(Bytes(63, 0x42)); }, std::string(63, 0x42)},
      {"65 bytes", [&] { store(Bytes(65, 0x42)); }, std::string(65, 0x42)},
      {"a folder", [&] { fs::create_directories(file()); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the copy kept by the previous case would still lie in the folder.
    fs::remove_all(support);
    c.damage();
    auto loaded = LinkIdentity::loadNoticingDamage(service, support);
    ASSERT_TRUE(loaded.damagedCopy);
    EXPECT_EQ(loaded.damagedCopy->parent_path(), file().parent_path());
    // With start position 0, rfind can match only at the beginning, so this tests the prefix and
    // leaves the rest of the name open.
    EXPECT_EQ(loaded.damagedCopy->filename().string().rfind("identity.damaged-", 0), 0u) << *loaded.damagedCopy;
    if (c.keptContent) {
      std::ifstream in(*loaded.damagedCopy, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.keptContent);
    } else {
      EXPECT_TRUE(fs::is_directory(*loaded.damagedCopy));
    }
    // Reads the original place, where the new item must now stand instead of the damaged one.
    Bytes bytes = stored();
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_TRUE(same(*LinkIdentity::fromStoredForm(bytes), loaded.identity));
    // Loaded again, it is the new identity and nothing is damaged.
    auto again = LinkIdentity::loadNoticingDamage(service, support);
    EXPECT_FALSE(again.damagedCopy);
    EXPECT_TRUE(same(again.identity, loaded.identity));
  }
}

TEST_F(IdentityStore, AMissingItemIsNotDamaged) {
  auto loaded = LinkIdentity::loadNoticingDamage(service, support);
  EXPECT_FALSE(loaded.damagedCopy);
  EXPECT_EQ(stored().size(), 64u);
}

TEST_F(IdentityStore, AFolderWithWiderPermissionsIsNarrowedWhenStoring) {
  fs::create_directories(support / service);
  // Set explicitly, since the mode create_directories gives depends on the umask.
  fs::permissions(support / service, fs::perms(0755));
  LinkIdentity::load(service, support);
  EXPECT_EQ(modeOf(support / service), 0700u);
}

TEST_F(IdentityStore, AFailedStoreStillGivesAUsableIdentity) {
  // The support "folder" is a file: nothing can be created below it (even for root).
  std::ofstream(support) << "x";
  auto first = LinkIdentity::load(service, support);
  auto second = LinkIdentity::load(service, support);
  EXPECT_FALSE(same(first, second));  // nothing was remembered
  auto signature = first.sign(asBytes("m"));
  EXPECT_TRUE(verifyEd25519(first.signingPublic(), asBytes("m"), signature));
  EXPECT_EQ(first.agreementPublic().size(), 32u);
}

TEST_F(IdentityStore, AServiceNameThatIsNotOneFolderNameIsNeverStored) {
  // is_empty below throws for a path that does not exist.
  fs::create_directories(support);
  // Joined to support, "../escape" would land in root/escape and "a/b" two levels down, while ""
  // and "." would mean support itself. Each must still give an identity, held in memory only.
  for (std::string_view name : {"", ".", "..", "../escape", "a/b"}) {
    SCOPED_TRACE(name);
    auto identity = LinkIdentity::load(name, support);
    EXPECT_EQ(identity.agreementPublic().size(), 32u);
  }
  EXPECT_FALSE(fs::exists(root / "escape"));
  EXPECT_TRUE(fs::is_empty(support));
}

TEST(IdentityForm, StoredFormRoundTripsAndChecksLength) {
  auto identity = LinkIdentity::generate();
  auto form = identity.storedForm();
  ASSERT_EQ(form.size(), 64u);
  auto back = LinkIdentity::fromStoredForm(form);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->agreementPublic(), identity.agreementPublic());
  EXPECT_EQ(back->signingPublic(), identity.signingPublic());
  // One byte short gives an empty optional, not a partly filled identity.
  EXPECT_FALSE(LinkIdentity::fromStoredForm(ByteView(form).first(63)));
}

}  // namespace
}  // namespace quen
