// The home model with a real receiver on loopback and a test phone: pairing, a backup, and the
// desktop removing a phone that is connected.
#include <gtest/gtest.h>

#include "app/home_model.hpp"
#include "app_support.hpp"
#include "link/link_error.hpp"
#include "phone/phone_client.hpp"

namespace quen {
namespace {

using testing::HomeFixture;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

class HomePhoneTest : public ::testing::Test, protected HomeFixture {
 protected:
  phone::ConnectOptions options() const {
    phone::ConnectOptions o;
    o.address = address();
    o.connectTimeout = 2;
    o.timeout = 2;
    return o;
  }

  // Pairs a new phone through the pairing code on screen; returns its open conversation.
  std::unique_ptr<phone::PhoneClient> pairPhone(phone::PhoneState& state) {
    model->showPairing();
    auto client = phone::PhoneClient::pair(state, *model->pairingCode(), options());
    state.home = client->home();
    EXPECT_TRUE(runUntil([&] { return model->phones().size() == 1 && model->receiving(); }));
    return client;
  }
};

TEST_F(HomePhoneTest, PairingAndABackupShowInTheModel) {
  settings->setString("folder", (temp / "backups").string());
  fs::create_directories(temp / "backups");  // a chosen folder must exist
  start();
  waitUntilListening();
  auto state = phone::PhoneState::create("Test phone");
  auto client = pairPhone(state);

  EXPECT_FALSE(model->pairingCode());
  ASSERT_EQ(model->phones().size(), 1u);
  EXPECT_EQ(model->phones()[0].id, state.identity.id());
  EXPECT_EQ(model->phones()[0].name, "Test phone");
  EXPECT_EQ(readFile(phonesFile()), std::string(asText(json::encode(model->phones()))));
  EXPECT_EQ(client->welcome().name, "Study");
  EXPECT_EQ(client->welcome().version, "1.2.3");

  writeFile(temp / "roll" / "a.jpg", "not really a photo");
  auto result = client->offer(temp / "roll" / "a.jpg");
  EXPECT_FALSE(result.had);
  ASSERT_TRUE(runUntil([&] { return model->phones()[0].files == 1; }));
  EXPECT_TRUE(runUntil([&] { return model->status() == "Receiving from Test phone: a.jpg"; }));
  EXPECT_EQ(readFile(temp / "backups" / "Pomsy" / "Test phone" / result.receipt.path), "not really a photo")
      << result.receipt.path;

  client->bye();
  ASSERT_TRUE(runUntil([&] { return !model->receiving(); }));
  EXPECT_EQ(model->status(), "Ready. Waiting for your iPhone on this network.");
  EXPECT_EQ(model->activity(), (std::vector<std::string>{"09:41  Test phone connected", "09:41  Paired with Test phone"}));
}

TEST_F(HomePhoneTest, UnpairOnTheDesktopClosesThePhonesLink) {
  start();
  waitUntilListening();
  auto state = phone::PhoneState::create("Test phone");
  auto client = pairPhone(state);

  model->unpair(model->phones()[0]);
  EXPECT_TRUE(model->phones().empty());
  EXPECT_TRUE(model->phonesForReceiver().empty());
  EXPECT_EQ(readFile(phonesFile()), "[]");
  EXPECT_EQ(model->activity().front(),
            "09:41  Removed Test phone. Its backups stay in the folder. The iPhone is told next time it connects.");

  try {
    client->catalog();
    ADD_FAILURE() << "the phone's link stayed open";
  } catch (const LinkError& error) {
    EXPECT_TRUE(error == LinkError::refused("unpaired") || error.kind() == LinkError::Kind::closed) << error.text();
  }
  EXPECT_TRUE(runUntil([&] { return !model->receiving(); }));

  // A removed phone is turned away from now on.
  EXPECT_THROW(phone::PhoneClient::connect(state, options()), LinkError);
}

TEST_F(HomePhoneTest, PhoneThatUnpairedItselfIsTurnedAwayBeforeTheMainLoopCatchesUp) {
  start();
  waitUntilListening();
  auto state = phone::PhoneState::create("Test phone");
  auto client = pairPhone(state);
  // Something else the main loop does meanwhile copies the model's list for the receiver again.
  client->info(LinkPhoneInfo{});
  ASSERT_TRUE(runUntil([&] { return model->phones()[0].info.has_value(); }));

  // The main loop does not run from here on: the model's own list still holds the phone.
  client->unpair();
  ASSERT_EQ(model->phones().size(), 1u);
  EXPECT_TRUE(model->phonesForReceiver().empty());
  EXPECT_THROW(phone::PhoneClient::connect(state, options()), LinkError);
  // A save of the list before the unpairing is handled keeps the phone out too.
  model->savePhones();
  EXPECT_TRUE(model->phonesForReceiver().empty());
  EXPECT_THROW(phone::PhoneClient::connect(state, options()), LinkError);

  ASSERT_TRUE(runUntil([&] { return model->phones().empty(); }));
  EXPECT_EQ(readFile(phonesFile()), "[]");
  // Pairing anew puts it back where the receiver looks.
  client = pairPhone(state);
  EXPECT_EQ(model->phonesForReceiver().size(), 1u);
}

TEST_F(HomePhoneTest, PhoneThatJustPairedIsLetInAgainBeforeTheMainLoopCatchesUp) {
  start();
  waitUntilListening();
  model->showPairing();
  auto state = phone::PhoneState::create("Test phone");
  // The main loop does not run from here on: the model's own list does not hold the phone yet.
  auto pairing = phone::PhoneClient::pair(state, *model->pairingCode(), options());
  state.home = pairing->home();
  ASSERT_TRUE(model->phones().empty());
  // Its backup right after the pairing, on a connection of its own.
  EXPECT_NO_THROW(phone::PhoneClient::connect(state, options())->catalog());
  // A save of the list before the pairing is handled keeps the phone in.
  model->savePhones();
  EXPECT_NO_THROW(phone::PhoneClient::connect(state, options())->catalog());

  ASSERT_TRUE(runUntil([&] { return model->phones().size() == 1; }));
  EXPECT_EQ(model->phonesForReceiver(), model->phones());
  EXPECT_EQ(readFile(phonesFile()), std::string(asText(json::encode(model->phones()))));

  // Unpairing itself before the main loop catches up turns it away at once, as ever.
  pairing->unpair();
  EXPECT_THROW(phone::PhoneClient::connect(state, options()), LinkError);
  ASSERT_TRUE(runUntil([&] { return model->phones().empty(); }));
  EXPECT_TRUE(model->phonesForReceiver().empty());
}

TEST_F(HomePhoneTest, CancelledCodeNoLongerPairs) {
  start();
  waitUntilListening();
  model->showPairing();
  auto code = *model->pairingCode();
  model->cancelPairing();
  auto state = phone::PhoneState::create("Test phone");
  EXPECT_THROW(phone::PhoneClient::pair(state, code, options()), LinkError);
  loop->runPending();
  EXPECT_TRUE(model->phones().empty());
}

}  // namespace
}  // namespace quen
