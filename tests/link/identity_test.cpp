#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "link/crypto.hpp"
#include "support/temp_folder.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view service = "com.zandrel.quenhome.link";

class IdentityStore : public ::testing::Test {
 protected:
  void SetUp() override { support = root / "support"; }

  fs::path file() const { return support / service / "identity"; }
  Bytes stored() const {
    std::ifstream in(file(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void store(const Bytes& bytes) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  static mode_t modeOf(const fs::path& p) {
    struct stat st {};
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
  ASSERT_EQ(bytes.size(), 64u);
  // X25519 private key first, then the Ed25519 seed.
  auto fromFile = LinkIdentity::fromStoredForm(bytes);
  ASSERT_TRUE(fromFile);
  EXPECT_TRUE(same(*fromFile, first));
  EXPECT_EQ(X25519PrivateKey::fromRaw(ByteView(bytes).first(32))->publicKey(), first.agreementPublic());

  auto second = LinkIdentity::load(service, support);
  EXPECT_TRUE(same(first, second));
  EXPECT_EQ(first.id(), fingerprint(first.agreementPublic()));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(IdentityStore, AStoredItemOfTheWrongLengthIsReplaced) {
  for (std::size_t length : {0, 63, 65}) {
    SCOPED_TRACE(length);
    Bytes junk(length, 0x42);
    store(junk);
    auto identity = LinkIdentity::load(service, support);
    Bytes bytes = stored();
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_TRUE(same(*LinkIdentity::fromStoredForm(bytes), identity));
    EXPECT_NE(identity.agreementPublic(), X25519PrivateKey::fromRaw(Bytes(32, 0x42))->publicKey());
  }
}

TEST_F(IdentityStore, AFolderWithWiderPermissionsIsNarrowedWhenStoring) {
  fs::create_directories(support / service);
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
  fs::create_directories(support);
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
  EXPECT_FALSE(LinkIdentity::fromStoredForm(ByteView(form).first(63)));
}

}  // namespace
}  // namespace quen
