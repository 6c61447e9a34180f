// Offers: files that are already stored, files received and placed, signed receipts, names and
// folders from the phone, damaged data, a full disk, progress, and no temporary file left behind.
#include "receiver_harness.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "link/pairing.hpp"
#include "storage/backup_writer.hpp"
#include "storage/file_ops.hpp"
#include "storage/folder_contents.hpp"

namespace quen::test {
namespace {

using Receiver = LinkReceiver;

constexpr double march15 = 1710504000.0;  // 2024-03-15 12:00 UTC

class IntakeTest : public WelcomedPhoneTest {
 protected:
  static LinkMessage offerOf(std::string fileName, const std::string& data, bool withFingerprint = true,
                             std::optional<double> date = march15, std::optional<std::string> folder = std::nullopt) {
    LinkMessage offer = LinkMessage::of("offer");
    offer.fileName = std::move(fileName);
    offer.size = static_cast<std::int64_t>(data.size());
    offer.date = date;
    offer.folder = std::move(folder);
    if (withFingerprint) offer.sha256 = sha256Of(data);
    return offer;
  }

  // Sends the data in chunks of at most `chunk` bytes.
  static void sendData(TestPhone& phone, const std::string& data, std::size_t chunk = 1024 * 1024) {
    for (std::size_t at = 0; at < data.size(); at += chunk) phone.sendChunk(std::string_view(data).substr(at, chunk));
  }

  static LinkMessage sentOf(const std::string& sha256) {
    LinkMessage sent = LinkMessage::of("sent");
    sent.sha256 = sha256;
    return sent;
  }

  // A receipt for this content, signed with the desktop's key.
  void expectReceipt(const LinkMessage& receipt, const std::string& path, const std::string& data) {
    EXPECT_EQ(receipt.type, "receipt");
    EXPECT_EQ(receipt.path, path);
    EXPECT_EQ(receipt.size, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(receipt.sha256, sha256Of(data));
    ASSERT_TRUE(receipt.signature);
    EXPECT_TRUE(verifyEd25519(home_.signingPublic(), receiptText(sha256Of(data), static_cast<std::int64_t>(data.size()), path),
                              *receipt.signature));
    // Only these fields.
    LinkMessage bare = receipt;
    bare.path.reset();
    bare.size.reset();
    bare.sha256.reset();
    bare.signature.reset();
    EXPECT_EQ(bare, LinkMessage::of("receipt"));
    EXPECT_TRUE(readFile(device_ / path) == data) << path;
  }

  // Backs up one file the ordinary way and returns its receipt.
  LinkMessage backUp(const LinkMessage& offer, const std::string& data) {
    auto accept = phone_->ask(offer);
    EXPECT_EQ(accept.type, "accept");
    EXPECT_EQ(accept.have, false);
    sendData(*phone_, data);
    if (!offer.sha256) phone_->send(sentOf(sha256Of(data)));
    return phone_->answer();
  }

  std::vector<std::string> storedFiles() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(device_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && !it->path().filename().string().starts_with(".") &&
          it->path().string().find("/.quen") == std::string::npos)
        files.push_back(fs::relative(it->path(), device_).string());
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  void expectStillAnswering() {
    auto reply = phone_->ask(LinkMessage::of("check"));
    EXPECT_EQ(reply.type, "checked");
  }

  const std::string march_ = datedFolder(march15);
};

TEST_F(IntakeTest, OfferedFileIsReceivedPlacedAndSigned) {
  for (bool withFingerprint : {true, false}) {
    SCOPED_TRACE(withFingerprint ? "fingerprint in the offer" : "fingerprint after the data");
    const std::string name = withFingerprint ? "IMG_0001.HEIC" : "IMG_0002.MOV";
    const std::string data = content(2 * 1024 * 1024 + 300, withFingerprint ? 1 : 2);
    std::size_t before = events_.ofType<Receiver::Received>().size();

    auto receipt = backUp(offerOf(name, data, withFingerprint), data);
    expectReceipt(receipt, march_ + "/" + name, data);
    struct stat stored {};
    ASSERT_EQ(::stat((deviceFolder(name_) / march_ / name).c_str(), &stored), 0);
    EXPECT_EQ(storage::modifiedSeconds(stored), march15);  // the phone's date for the file

    auto received = events_.ofType<Receiver::Received>();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back(), (Receiver::Received{name_, name}));
    auto progress = events_.ofType<Receiver::Receiving>();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (Receiver::Receiving{keys_.id(), 0}));
  }
  EXPECT_EQ(fileReceivedCalls_, (std::vector<std::string>{keys_.id(), keys_.id()}));
  EXPECT_TRUE(leftovers(folder()).empty());
  EXPECT_TRUE(problems().empty());
}

// Chunks from a slow phone are written and hashed one by one as they come; a burst is written and
// hashed in batches by two threads. Chunk buffers are recycled from one frame to the next, so
// chunks of sizes around the recycled size, one after the other, must each land whole.
TEST_F(IntakeTest, ChunksArrivingSlowlyOrInBurstsAreStoredAndHashedWhole) {
  const std::size_t sizes[] = {512 * 1024 + 1, 1024 * 1024, 1, 700 * 1024 + 3, 1024 * 1024, 4095};
  for (bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "one chunk at a time" : "in a burst");
    std::size_t total = 0;
    for (auto s : sizes) total += s;
    const std::string name = slow ? "slow.mov" : "burst.mov";
    const std::string data = content(total, slow ? 7 : 8);
    auto offer = offerOf(name, data, slow);  // the fingerprint before and after the data
    EXPECT_EQ(phone_->ask(offer).type, "accept");
    std::size_t at = 0;
    for (auto s : sizes) {
      phone_->sendChunk(std::string_view(data).substr(at, s));
      at += s;
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the queue runs dry
    }
    if (!slow) phone_->send(sentOf(sha256Of(data)));
    expectReceipt(phone_->answer(), march_ + "/" + name, data);
  }
  EXPECT_TRUE(leftovers(folder()).empty());
  EXPECT_TRUE(problems().empty());
}

TEST_F(IntakeTest, FileAlreadyStoredIsConfirmedWithoutData) {
  const std::string data = content(5000, 3);
  auto first = backUp(offerOf("IMG_0010.JPG", data), data);
  const std::string path = march_ + "/IMG_0010.JPG";
  expectReceipt(first, path, data);
  const auto receivedBefore = events_.ofType<Receiver::Received>().size();
  const auto progressBefore = events_.ofType<Receiver::Receiving>().size();

  struct Case {
    const char* what;
    LinkMessage offer;
  };
  std::vector<Case> cases{
      {"the same offer again", offerOf("IMG_0010.JPG", data)},
      {"the same content under another name and date", offerOf("Copy.JPG", data, true, std::nullopt)},
      {"the same content in another folder", offerOf("IMG_0010.JPG", data, true, march15, "Holidays")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto accept = phone_->ask(c.offer);
    EXPECT_EQ(accept.type, "accept");
    EXPECT_EQ(accept.have, true);
    expectReceipt(phone_->answer(), path, data);
  }

  // Without a fingerprint the data comes, and the "sent" fingerprint finds the stored file.
  auto receipt = backUp(offerOf("Another name.JPG", data, false), data);
  expectReceipt(receipt, path, data);

  EXPECT_EQ(events_.ofType<Receiver::Received>().size(), receivedBefore);
  EXPECT_EQ(events_.ofType<Receiver::Receiving>().size(), progressBefore + 2);  // only the last offer's data
  EXPECT_EQ(fileReceivedCalls_.size(), 1u);
  EXPECT_EQ(storedFiles(), std::vector<std::string>{path});
  EXPECT_TRUE(leftovers(folder()).empty());
}

// The fingerprints a conversation keeps in .quen for the next one are signed with a key of this
// desktop: whoever rewrites them (anyone who can write a shared backup folder) cannot make the
// desktop confirm content the folder does not hold.
TEST_F(IntakeTest, AForgedFingerprintEntryNeverMakesAnOfferAlreadyThere) {
  const std::string data = content(5000, 7), other = content(5000, 8);
  const std::string path = march_ + "/IMG_0030.JPG";
  expectReceipt(backUp(offerOf("IMG_0030.JPG", data), data), path, data);
  phone_->send(LinkMessage::of("bye"));
  ASSERT_EQ(waitForEnd(name_), "");

  // The entry of the stored file is made to claim the other content.
  const fs::path cache = device_ / ".quen" / std::string(FolderContents::fingerprintFile);
  const std::string text = readFile(cache);
  const auto key = FingerprintKey::forIdentity(home_);
  auto entries = FolderContents::readFingerprintFile(asBytes(text), key);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().relativePath, path);
  const std::string header = text.substr(0, text.find('\n') + 1);
  const std::string forgedBody = sha256Of(other) + text.substr(header.size() + 64);
  for (const std::string& forged :
       {header + forgedBody, "pomsy-fingerprints 1 " + sha256Of(forgedBody) + "\n" + forgedBody}) {
    writeFile(cache, forged);
    phone_ = welcomed(keys_, name_);
    auto accept = phone_->ask(offerOf("IMG_0030.JPG", other));
    EXPECT_EQ(accept.type, "accept");
    EXPECT_EQ(accept.have, false);  // not "already there": the data must come
    phone_->close();
    ASSERT_EQ(waitForEnd(name_), "");
  }
  // The real content is still recognised (by reading the file), and the other one is stored.
  phone_ = welcomed(keys_, name_);
  auto accept = phone_->ask(offerOf("IMG_0030.JPG", data));
  EXPECT_EQ(accept.have, true);
  expectReceipt(phone_->answer(), path, data);
  expectReceipt(backUp(offerOf("IMG_0030.JPG", other), other), march_ + "/IMG_0030 (2).JPG", other);
}

// What a conversation knows of the device folder goes when the phone leaves; the next
// conversation builds it again (from the folder and the kept fingerprints) and answers the same.
TEST_F(IntakeTest, WhatTheFolderHoldsIsKnownAgainAfterThePhoneLeft) {
  std::vector<std::string> photos;
  for (int i = 0; i < 3; ++i) {
    photos.push_back(content(4000, 40 + i));  // one size, as a camera's small photos often have
    const std::string name = "IMG_004" + std::to_string(i) + ".JPG";
    expectReceipt(backUp(offerOf(name, photos.back()), photos.back()), march_ + "/" + name, photos.back());
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    phone_->send(LinkMessage::of("bye"));
    ASSERT_EQ(waitForEnd(name_), "");
    phone_ = welcomed(keys_, name_);
    // Under other names, so that only the whole folder's index can find them.
    for (int i = 2; i >= 0; --i) {
      auto accept = phone_->ask(offerOf("Copy " + std::to_string(i) + ".JPG", photos[i], true, std::nullopt));
      EXPECT_EQ(accept.have, true);
      expectReceipt(phone_->answer(), march_ + "/IMG_004" + std::to_string(i) + ".JPG", photos[i]);
    }
  }
  const std::string other = content(4000, 49);
  expectReceipt(backUp(offerOf("Copy 9.JPG", other, true, std::nullopt), other), "Unknown date/Copy 9.JPG", other);
}

TEST_F(IntakeTest, DifferentContentUnderATakenNameGetsAFreeName) {
  const std::string a = content(100, 4), b = content(100, 5), c = content(100, 6);
  expectReceipt(backUp(offerOf("IMG_0020.JPG", a), a), march_ + "/IMG_0020.JPG", a);
  expectReceipt(backUp(offerOf("IMG_0020.JPG", b), b), march_ + "/IMG_0020 (2).JPG", b);
  expectReceipt(backUp(offerOf("IMG_0020.JPG", c, false), c), march_ + "/IMG_0020 (3).JPG", c);
  // The event names the offered file, not the free name it got.
  EXPECT_EQ(events_.ofType<Receiver::Received>().back(), (Receiver::Received{name_, "IMG_0020.JPG"}));
}

TEST_F(IntakeTest, NamesAndFoldersFromThePhoneStayInsideTheDeviceFolder) {
  struct Case {
    std::string fileName;
    std::optional<std::string> folder;
    std::optional<double> date;
    std::string expectedPath;
    std::string expectedName;
  };
  std::vector<Case> cases{
      {"DCIM/100APPLE/IMG_1.JPG", std::nullopt, march15, "", "IMG_1.JPG"},
      {"../../../../outside.jpg", std::nullopt, march15, "", "outside.jpg"},
      {"", std::nullopt, march15, "", "file"},
      {"..", std::nullopt, std::nullopt, "Unknown date/file", "file"},
      {"a:b?.jpg", std::nullopt, std::nullopt, "Unknown date/a-b-.jpg", "a-b-.jpg"},
      {"trip.jpg", "../../../escape", march15, "escape/trip.jpg", "trip.jpg"},
      {"day.jpg", "Trip/./Day 1/", march15, "Trip/Day 1/day.jpg", "day.jpg"},
      {"dots.jpg", "../..", std::nullopt, "Unknown date/dots.jpg", "dots.jpg"},
  };
  int seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    const std::string data = content(64, seed++);
    const std::string expected = c.expectedPath.empty() ? march_ + "/" + c.expectedName : c.expectedPath;
    auto receipt = backUp(offerOf(c.fileName, data, true, c.date, c.folder), data);
    expectReceipt(receipt, expected, data);
    EXPECT_EQ(events_.ofType<Receiver::Received>().back().file, c.expectedName);
  }
  // Nothing was written beside the device folder.
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(folder() / "Pomsy")) top.push_back(entry.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{name_});
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
}

TEST_F(IntakeTest, HostileNamesAreStoredAndTheConversationGoesOn) {
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string cjk = "\u5199";  // three bytes
  struct Case {
    const char* what;
    std::string fileName;
    std::optional<std::string> folder;
    std::string expectedPath;  // of the first copy; "" for the dated folder + expectedName
    std::string expectedName;
  };
  const std::vector<Case> cases{
      {"100 CJK characters", repeat(cjk, 100) + ".JPG", std::nullopt, "", repeat(cjk, 77) + ".JPG"},
      {"10,000 characters", repeat("a", 10'000) + ".MOV", std::nullopt, "", repeat("a", 233) + ".MOV"},
      {"245 bytes", repeat("b", 241) + ".jpg", std::nullopt, "", repeat("b", 233) + ".jpg"},
      {"255 bytes", repeat("c", 251) + ".jpg", std::nullopt, "", repeat("c", 233) + ".jpg"},
      {"a folder wish holding NUL", "nul.jpg", std::string("Trip\0s", 6), "Trip-s/nul.jpg", "nul.jpg"},
      {"a 10,000-character folder wish", "deep.jpg", repeat("f", 10'000), repeat("f", 255) + "/deep.jpg", "deep.jpg"},
  };
  int seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string first = c.expectedPath.empty() ? march_ + "/" + c.expectedName : c.expectedPath;
    const std::string a = content(300, seed++), b = content(300, seed++);
    expectReceipt(backUp(offerOf(c.fileName, a, true, march15, c.folder), a), first, a);
    // Another file under the same name gets a number, still within one path component.
    const auto dot = first.rfind('.');
    expectReceipt(backUp(offerOf(c.fileName, b, false, march15, c.folder), b),
                  first.substr(0, dot) + " (2)" + first.substr(dot), b);
    EXPECT_EQ(events_.ofType<Receiver::Received>().back().file, c.expectedName);
  }
  expectStillAnswering();
  EXPECT_TRUE(problems().empty());
  EXPECT_TRUE(leftovers(folder()).empty());
}

TEST_F(IntakeTest, DamagedDataIsRefusedAndTheConversationGoesOn) {
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const std::string data = content(3000, 20);
  std::vector<Case> cases{
      {"a wrong fingerprint after the data",
       [&] {
         EXPECT_EQ(phone_->ask(offerOf("a.jpg", data, false)).type, "accept");
         sendData(*phone_, data, 1000);
         phone_->send(sentOf(sha256Of("something else")));
       }},
      {"a wrong fingerprint in the offer",
       [&] {
         auto offer = offerOf("b.jpg", data);
         offer.sha256 = sha256Of("something else");
         EXPECT_EQ(phone_->ask(offer).type, "accept");
         sendData(*phone_, data, 1000);
       }},
      {"a last chunk longer than announced",
       [&] {
         auto offer = offerOf("c.jpg", data);
         EXPECT_EQ(phone_->ask(offer).type, "accept");
         phone_->sendChunk(std::string_view(data).substr(0, 2000));
         phone_->sendChunk(data.substr(2000) + "extra bytes");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    auto reply = phone_->answer();
    EXPECT_EQ(reply.type, "error");
    EXPECT_EQ(reply.reason, "damaged");
    expectStillAnswering();
    EXPECT_TRUE(leftovers(folder()).empty());
  }
  EXPECT_TRUE(storedFiles().empty());
  EXPECT_TRUE(events_.ofType<Receiver::Received>().empty());
  EXPECT_TRUE(fileReceivedCalls_.empty());
  EXPECT_TRUE(problems().empty());
}

TEST_F(IntakeTest, BrokenTransfersEndTheConversationWithoutLeftovers) {
  struct Case {
    const char* what;
    std::function<void(TestPhone&)> act;
    std::string expected;  // "" = disconnected
  };
  const std::string data = content(4000, 30);
  auto accepted = [&](TestPhone& p, LinkMessage offer) { EXPECT_EQ(p.ask(offer).type, "accept"); };
  auto without = [&](std::function<void(LinkMessage&)> change) {
    auto offer = offerOf("x.jpg", data);
    change(offer);
    return offer;
  };
  std::vector<Case> cases{
      {"a message instead of data",
       [&](TestPhone& p) {
         accepted(p, offerOf("x.jpg", data));
         p.sendChunk(std::string_view(data).substr(0, 1000));
         p.send(LinkMessage::of("check"));
       },
       R"(protocolError("expected data"))"},
      {"an offer without name", [&](TestPhone& p) { p.send(without([](LinkMessage& o) { o.fileName.reset(); })); },
       R"(protocolError("bad offer"))"},
      {"an offer without size", [&](TestPhone& p) { p.send(without([](LinkMessage& o) { o.size.reset(); })); },
       R"(protocolError("bad offer"))"},
      {"an offer with a negative size", [&](TestPhone& p) { p.send(without([](LinkMessage& o) { o.size = -1; })); },
       R"(protocolError("bad offer"))"},
      {"\"sent\" without fingerprint",
       [&](TestPhone& p) {
         accepted(p, offerOf("x.jpg", data, false));
         sendData(p, data);
         p.send(LinkMessage::of("sent"));
       },
       R"(protocolError("no fingerprint"))"},
      {"another message instead of \"sent\"",
       [&](TestPhone& p) {
         accepted(p, offerOf("x.jpg", data, false));
         sendData(p, data);
         p.send(LinkMessage::of("bye"));
       },
       R"(protocolError("expected sent, got bye"))"},
      {"the phone gives up during the data",
       [&](TestPhone& p) {
         accepted(p, offerOf("x.jpg", data));
         p.sendChunk(std::string_view(data).substr(0, 1000));
         LinkMessage error = LinkMessage::of("error");
         error.reason = "cancelled";
         p.send(error);
       },
       R"(refused("cancelled"))"},
      {"the phone goes away during the data",
       [&](TestPhone& p) {
         accepted(p, offerOf("x.jpg", data));
         p.sendChunk(std::string_view(data).substr(0, 1000));
         std::this_thread::sleep_for(20ms);
         p.close();
       },
       ""},
      {"the phone goes away before \"sent\"",
       [&](TestPhone& p) {
         accepted(p, offerOf("x.jpg", data, false));
         sendData(p, data);
         std::this_thread::sleep_for(20ms);
         p.close();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto phone = welcomed(keys_, name_);
    std::size_t endsBefore = events_.ofType<Receiver::Disconnected>().size() + problems().size();
    c.act(*phone);
    if (!c.expected.empty()) {
      EXPECT_EQ(phone->receiveFailure().kind(), LinkError::Kind::closed);
    }
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (events_.ofType<Receiver::Disconnected>().size() + problems().size() == endsBefore &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(2ms);
    auto all = events_.all();
    ASSERT_FALSE(all.empty());
    if (c.expected.empty()) {
      EXPECT_EQ(all.back(), Receiver::Event(Receiver::Disconnected{name_})) << describe(all.back());
    } else {
      EXPECT_EQ(all.back(), Receiver::Event(Receiver::Problem{name_ + ": " + c.expected})) << describe(all.back());
    }
    EXPECT_TRUE(leftovers(folder()).empty());
  }
  EXPECT_TRUE(storedFiles().empty());
  expectStillAnswering();  // the fixture's own phone was never affected
}

TEST_F(IntakeTest, EmptyFilesAreStoredToo) {
  for (bool withFingerprint : {true, false}) {
    SCOPED_TRACE(withFingerprint ? "fingerprint in the offer" : "fingerprint after the data");
    const std::string name = withFingerprint ? "empty1.txt" : "empty2.txt";
    std::size_t progressBefore = events_.ofType<Receiver::Receiving>().size();
    auto receipt = backUp(offerOf(name, "", withFingerprint), "");
    expectReceipt(receipt, march_ + "/" + name, "");
    auto progress = events_.ofType<Receiver::Receiving>();
    ASSERT_EQ(progress.size(), progressBefore + 1);
    EXPECT_EQ(progress.back().bytes, 0);
  }
  EXPECT_TRUE(leftovers(folder()).empty());
}

TEST_F(IntakeTest, ProgressIsReportedAtMostEveryThreeTenthsOfASecond) {
  // Every reading of the clock moves it on by 0.125 s: a report can follow every third chunk.
  clockStep_ = 0.125;
  const std::string data = content(1000, 41);
  auto offer = offerOf("small-chunks.bin", data);
  EXPECT_EQ(phone_->ask(offer).type, "accept");
  sendData(*phone_, data, 100);
  EXPECT_EQ(phone_->answer().type, "receipt");
  std::vector<std::int64_t> reported;
  for (const auto& e : events_.ofType<Receiver::Receiving>()) reported.push_back(e.bytes);
  // The first chunk always reports; then at least 0.3 s must pass; no final report is forced.
  EXPECT_EQ(reported, (std::vector<std::int64_t>{0, 100, 400, 700, 1000}));
}

// ---- a full disk ------------------------------------------------------------------------

// The backup folder on a small tmpfs (mounting needs root; the test is skipped otherwise).
class SmallDiskTest : public ReceiverTest {
 protected:
  // Mounts a tmpfs with these options and makes it the backup folder; false when that cannot be.
  bool useSmallDisk(const char* mountOptions) {
    if (::geteuid() != 0) return false;
    const fs::path at = temp_.path() / "small";
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, mountOptions) != 0) return false;
    mounted_ = at;
    setFolder(at);
    return true;
  }
  void TearDown() override {
    ReceiverTest::TearDown();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  fs::path mounted_;
};

class DiskFullTest : public SmallDiskTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DiskFullTest, PhoneIsToldAndTheConversationEnds) {
  if (!useSmallDisk(GetParam())) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  const fs::path mountPoint = mounted_;
  const std::string name = "Full";
  auto keys = knownPhone(name);
  auto phone = welcomed(keys, name);
  // 3 MiB in one chunk: more than a 2 MiB file system holds.
  const std::string data = content(3 * 1024 * 1024, 50);
  EXPECT_EQ(phone->ask(offerFor("big.mov", data)).type, "accept");
  phone->sendChunk(data);

  auto reply = phone->answer();
  EXPECT_EQ(reply.type, "error");
  EXPECT_EQ(reply.reason, "diskFull");
  EXPECT_EQ(phone->receiveFailure().kind(), LinkError::Kind::closed);
  EXPECT_EQ(waitForEnd(name), name + ": refused(\"diskFull\")");
  EXPECT_TRUE(leftovers(mountPoint).empty());
  EXPECT_TRUE(events_.ofType<Receiver::Received>().empty());
}

// While the data is written (the file system's space runs out) and while the file is placed
// (its inodes run out when the dated folder is made).
INSTANTIATE_TEST_SUITE_P(Receiver, DiskFullTest, ::testing::Values("size=2m", "size=8m,nr_inodes=5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("WhileWriting") : std::string("WhilePlacing");
                         });


// A phone that stops sending after the refusal is not waited for longer than the drain allows,
// and neither is one with more data left than the drain takes.
TEST_F(SmallDiskTest, RefusedDataIsDrainedOnlyWithinItsBounds) {
  struct Case {
    const char* name;
    std::int64_t drainBytes;
    std::size_t sentMiB;  // of 8 offered
  };
  for (const Case& c : {Case{"the phone stalls", 64 << 20, 3}, Case{"more left than the drain takes", 1 << 20, 8}}) {
    SCOPED_TRACE(c.name);
    auto options = defaultOptions();
    options.conversationTimeout = 30;
    options.refusalDrainSeconds = 0.5;
    options.refusalDrainBytes = c.drainBytes;
    startReceiver(options);
    if (mounted_.empty() && !useSmallDisk("size=2m")) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    const std::string name = c.drainBytes > (1 << 20) ? "Stalled" : "Hurried";
    auto keys = knownPhone(name);
    auto phone = welcomed(keys, name);
    const std::string data = content(8 * 1024 * 1024, 51);
    EXPECT_EQ(phone->ask(offerFor("big.mov", data)).type, "accept");
    try {
      for (std::size_t i = 0; i < c.sentMiB; ++i) phone->sendChunk(std::string_view(data).substr(i << 20, 1 << 20));
    } catch (const LinkError&) {
      // The desktop closed without reading the rest; its refusal is still there to read.
    }

    auto reply = phone->answer();
    EXPECT_EQ(reply.reason, "diskFull");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(phone->receiveFailure(3s).kind(), LinkError::Kind::closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(waitForEnd(name), name + ": refused(\"diskFull\")");
    EXPECT_TRUE(leftovers(mounted_).empty());
  }
}

}  // namespace
}  // namespace quen::test
