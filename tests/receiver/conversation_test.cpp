// The message loop with a welcomed phone: every question the phone can ask, the stored files it
// can fetch back, its status reports, and every way the conversation ends.
#include "receiver_harness.hpp"

#include "storage/backup_writer.hpp"
#include "storage/thumbnails.hpp"

namespace quen::test {
namespace {

using Receiver = LinkReceiver;

// The base class supplies the connected phone_ and the device_, name_ and keys_ that the tests
// use. This class adds message builders and one probe, and keeps no state of its own.
class ConversationTest : public WelcomedPhoneTest {
 protected:
  // Leaving out the fingerprint is enough for "check", which compares sizes, but "verify" answers
  // "damaged" for such a reference even when the stored file is intact.
  static LinkFileRef ref(std::string path, std::int64_t size, std::optional<std::string> sha256 = std::nullopt) {
    return {std::move(path), size, std::move(sha256)};
  }

  // A question the phone asks, with its list of references.
  static LinkMessage withFiles(std::string type, std::vector<LinkFileRef> files) {
    // The list is set even when it is empty, so withFiles("check", {}) carries an empty list while
    // LinkMessage::of("check") carries no list set here. Tests send both forms.
    LinkMessage m = LinkMessage::of(std::move(type));
    m.files = std::move(files);
    return m;
  }

  // The conversation still answers.
  void expectStillAnswering() {
    // An empty "check" needs no stored file, so it works in any test whatever lies in the device
    // folder. Asking it last shows that the step before neither closed the connection nor left the
    // loop stuck.
    auto reply = phone_->ask(withFiles("check", {}));
    EXPECT_EQ(reply.type, "checked");
  }

};

TEST_F(ConversationTest, CheckAnswersWhetherEachFileIsStoredWithItsSize) {
  writeFile(device_ / "2024/01-January/a.jpg", "0123456789");
  // Only the first reference may match. The second is one byte short of the ten stored. The fourth
  // leaves the device folder by ".." and names a way back in, and is refused for its form. The
  // last is a folder, which never counts as a stored file, whatever size is claimed.
  auto reply = phone_->ask(withFiles("check", {
                                                   ref("2024/01-January/a.jpg", 10),
                                                   ref("2024/01-January/a.jpg", 9),
                                                   ref("2024/01-January/missing.jpg", 10),
                                                   ref("../Ana's iPhone/2024/01-January/a.jpg", 10),
                                                   ref("/2024/01-January/a.jpg", 10),
                                                   ref("2024/01-January", 4096),
                                               }));
  EXPECT_EQ(reply.type, "checked");
  // The answers stand in the order of the references, one for each, so a refused path must give
  // false and not be skipped: the phone matches them by position.
  EXPECT_EQ(reply.present, (std::vector<bool>{true, false, false, false, false, false}));

  // Without references the list is there and empty.
  for (auto question : {withFiles("check", {}), LinkMessage::of("check")}) {
    // A list that is empty and a list that is not set must give the same reply. The value itself
    // is asserted first, because reading through an unset optional is undefined.
    auto empty = phone_->ask(question);
    ASSERT_TRUE(empty.present);
    EXPECT_TRUE(empty.present->empty());
  }
}

TEST_F(ConversationTest, VerifyChecksSizeAndFingerprintOfEachFile) {
  writeFile(device_ / "Unknown date/b.mov", "movie data");
  const std::string good = sha256Of("movie data");
  // The content is 10 bytes long. The right size with the wrong fingerprint, the size 11 with the
  // right fingerprint, and the right size with no fingerprint are all "damaged": "ok" needs both
  // to match. A file that is not there, or a path that leaves the folder, is "missing" instead.
  auto reply = phone_->ask(withFiles("verify", {
                                                    ref("Unknown date/b.mov", 10, good),
                                                    ref("Unknown date/b.mov", 10, sha256Of("other data")),
                                                    ref("Unknown date/b.mov", 11, good),
                                                    ref("Unknown date/b.mov", 10),
                                                    ref("Unknown date/c.mov", 10, good),
                                                    ref("../b.mov", 10, good),
                                                }));
  EXPECT_EQ(reply.type, "verified");
  EXPECT_EQ(reply.results, (std::vector<std::string>{"ok", "damaged", "damaged", "damaged", "missing", "missing"}));

  // As with "check", no references gives an empty list of results, not a reply without one.
  auto empty = phone_->ask(LinkMessage::of("verify"));
  ASSERT_TRUE(empty.results);
  EXPECT_TRUE(empty.results->empty());
}

TEST_F(ConversationTest, IndexIsStoredAndGivenBack) {
  // A reply without data becomes an empty text here, which differs from "{}", so a missing payload
  // fails the comparison instead of throwing.
  auto load = [&] {
    auto reply = phone_->ask(LinkMessage::of("loadIndex"));
    EXPECT_EQ(reply.type, "index");
    return std::string(asText(reply.data.value_or(Bytes{})));
  };
  // The receiver says "saved" whether or not it stored anything, so this helper cannot tell the
  // two apart. Each test of a save therefore needs a load() after it.
  auto save = [&](std::optional<std::string> text) {
    LinkMessage m = LinkMessage::of("saveIndex");
    if (text) m.data = toBytes(*text);
    EXPECT_EQ(phone_->ask(m).type, "saved");
  };

  // Nothing has been saved yet: a missing index file reads as an empty object, not as an error.
  EXPECT_EQ(load(), "{}");
  // Keys the index record does not know are dropped: the reply is the re-encoded index.
  save(R"({"A1":{"modified":12.5,"files":[{"path":"2024/01-January/a.jpg","bytes":3,"sha256":"ab"}],"x":1}})");
  const std::string stored = R"({"A1":{"modified":12.5,"files":[{"path":"2024/01-January/a.jpg","bytes":3,"sha256":"ab"}]}})";
  EXPECT_EQ(load(), stored);

  // Data that does not decode, or none at all, is answered with "saved" and changes nothing.
  save("not json");
  // This is valid JSON, but the entry has no "modified" and so does not decode. It reuses the key
  // A1, so accepting it even in part would change the stored entry and show in the next load().
  save(R"({"A1":{"files":[]}})");
  save(std::nullopt);
  EXPECT_EQ(load(), stored);

  // A broken file on disk reads as the empty index.
  writeFile(device_ / ".quen/index.json", "{broken");
  // The file was changed behind the running conversation, which had just answered with the stored
  // index. Getting "{}" now shows that loadIndex reads the disk each time and keeps no copy from
  // before.
  EXPECT_EQ(load(), "{}");
  EXPECT_TRUE(leftovers(folder()).empty());
}

TEST_F(ConversationTest, CatalogListsDevicesAndTheFilesOfTheChosenOne) {
  writeFile(device_ / "2024/02-February/own.jpg", "own");
  writeFile(deviceFolder("Other Phone") / "Unknown date/other.jpg", "other!");

  struct Case {
    std::optional<std::string> device;
    // The device named in the reply: the phone's own name when the question names none, otherwise
    // the name exactly as asked, even if no such device exists or the name would leave the root.
    std::string echoed;
    std::vector<std::string> files;
  };
  std::vector<Case> cases{
      {std::nullopt, name_, {"2024/02-February/own.jpg"}},
      {"Other Phone", "Other Phone", {"Unknown date/other.jpg"}},
      {"No Such Phone", "No Such Phone", {}},
      {"../Backups", "../Backups", {}},
  };
  // An unknown or refused device is not an error here: the reply keeps its type and lists no
  // files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echoed);
    LinkMessage question = LinkMessage::of("catalog");
    question.device = c.device;
    auto reply = phone_->ask(question);
    ASSERT_EQ(reply.type, "catalog");
    auto catalog = json::decode<LinkCatalog>(reply.data.value());
    // The list of devices does not depend on the device asked for, so the phone can still offer a
    // choice after asking for one that is not there.
    EXPECT_EQ(catalog.devices, (std::vector<std::string>{name_, "Other Phone"}));
    EXPECT_EQ(catalog.device, c.echoed);
    std::vector<std::string> paths;
    for (const auto& file : catalog.files) paths.push_back(file.p);
    EXPECT_EQ(paths, c.files);
  }
}

// A 64 x 48 grey JPEG.
const std::string greyJpeg(
    "\xff\xd8\xff\xdb\x00\x43\x00\x14\x0e\x0f\x12\x0f\x0d\x14\x12\x10\x12\x17\x15\x14\x18\x1e\x32\x21"
    "\x1e\x1c\x1c\x1e\x3d\x2c\x2e\x24\x32\x49\x40\x4c\x4b\x47\x40\x46\x45\x50\x5a\x73\x62\x50\x55\x6d"
    "\x56\x45\x46\x64\x88\x65\x6d\x77\x7b\x81\x82\x81\x4e\x60\x8d\x97\x8c\x7d\x96\x73\x7e\x81\x7c\xff"
    "\xdb\x00\x43\x01\x15\x17\x17\x1e\x1a\x1e\x3b\x21\x21\x3b\x7c\x53\x46\x53\x7c\x7c\x7c\x7c\x7c\x7c"
    "\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c"
    "\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\x7c\xff\xc0\x00\x11"
    "\x08\x00\x30\x00\x40\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xc4\x00\x14\x00\x01\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc4\x00\x14\x10\x01\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc4\x00\x14\x01\x01\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xc4\x00\x14\x11\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xd9",
    281);

TEST_F(ConversationTest, ThumbsAnswerOneEntryPerReferenceUpToSixty) {
  writeFile(device_ / "Unknown date/photo.jpg", greyJpeg);

  // The string was built with an explicit length because the picture holds zero bytes, so size()
  // is the whole picture. Built from the bare literal, it would end at the first zero byte.
  std::vector<LinkFileRef> refs{ref("Unknown date/photo.jpg", static_cast<std::int64_t>(greyJpeg.size()))};
  // One real photo and 74 names that were never written make 75 references, 15 more than one reply
  // may answer.
  for (int i = 1; i < 75; ++i) refs.push_back(ref("Unknown date/none" + std::to_string(i) + ".jpg", 1));

  // The first thumbnail starts a helper process: on a busy machine that may take a while.
  phone_->send(withFiles("thumbs", refs));
  auto reply = phone_->answer(30s);
  ASSERT_EQ(reply.type, "thumbs");
  ASSERT_TRUE(reply.thumbs);
  // The 15 references past the limit get no entry and cause no error, so the phone has to ask for
  // them again in another message.
  ASSERT_EQ(reply.thumbs->size(), 60u);
  ASSERT_TRUE(reply.thumbs->front());
  EXPECT_GE(reply.thumbs->front()->size(), 2u);
  // FF D8 are the first two bytes of every JPEG file, so the entry is a picture in that format and
  // not just some bytes.
  EXPECT_EQ((*reply.thumbs->front())[0], 0xFF);
  EXPECT_EQ((*reply.thumbs->front())[1], 0xD8);
  // A file that is not there keeps its place as an entry without a value. Entry i thus still
  // belongs to reference i.
  for (std::size_t i = 1; i < reply.thumbs->size(); ++i) EXPECT_FALSE((*reply.thumbs)[i]);

  // The first reference names a photo that has just given a thumbnail. Under a device that does
  // not exist it must give none, so the reply is three entries without a value.
  LinkMessage elsewhere = withFiles("thumbs", {refs[0], refs[1], refs[2]});
  elsewhere.device = "No Such Phone";
  auto none = phone_->ask(elsewhere);
  ASSERT_TRUE(none.thumbs);
  EXPECT_EQ(*none.thumbs, (std::vector<std::optional<Bytes>>(3)));

  auto empty = phone_->ask(LinkMessage::of("thumbs"));
  ASSERT_TRUE(empty.thumbs);
  EXPECT_TRUE(empty.thumbs->empty());
}

TEST_F(ConversationTest, FetchSendsStoredFilesBackInChunks) {
  // 2,621,441 bytes: with at most 1 MiB in a chunk this takes three chunks or more, and the odd
  // last byte keeps the total from being a multiple of the chunk size.
  const std::string big = content(2 * 1024 * 1024 + 512 * 1024 + 1, 7);
  writeFile(device_ / "2023/12-December/big.mov", big);
  writeFile(device_ / "Unknown date/empty.txt", "");
  writeFile(deviceFolder("Other Phone") / "Unknown date/x.jpg", "from the other phone");

  struct Case {
    const char* what;
    std::optional<std::string> device;
    std::string path;
    std::string expected;
  };
  std::vector<Case> cases{
      {"several chunks", std::nullopt, "2023/12-December/big.mov", big},
      {"an empty file", std::nullopt, "Unknown date/empty.txt", ""},
      {"another device", "Other Phone", "Unknown date/x.jpg", "from the other phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkMessage fetch = LinkMessage::of("fetch");
    fetch.device = c.device;
    fetch.path = c.path;
    auto announce = phone_->ask(fetch);
    ASSERT_EQ(announce.type, "file");
    ASSERT_EQ(announce.size, static_cast<std::int64_t>(c.expected.size()));
    std::string received;
    // The announced size, not a count of chunks, tells when the data is complete. For the empty
    // file the loop never runs, so "fetched" has to follow the announcement directly.
    while (received.size() < c.expected.size()) {
      auto incoming = phone_->receive();
      // The pointer refers into incoming, so the chunk is checked and copied within the same pass.
      auto* chunk = std::get_if<SecureLink::Chunk>(&incoming);
      ASSERT_TRUE(chunk);
      EXPECT_LE(chunk->size(), 1024u * 1024u);
      received += asText(chunk->bytes());
    }
    // EXPECT_EQ would print both texts on a mismatch, here more than 2 MiB each.
    EXPECT_TRUE(received == c.expected);
    auto done = phone_->receiveMessage();
    EXPECT_EQ(done.type, "fetched");
    // The fingerprint covers the whole file, not the last chunk, and is sent for an empty file
    // too.
    EXPECT_EQ(done.sha256, sha256Of(c.expected));
  }
}

TEST_F(ConversationTest, FetchOfWhatIsNotThereAnswersMissingAndGoesOn) {
  writeFile(device_ / "Unknown date/a.jpg", "a");
  // The absolute path below names exactly this file, which exists. "missing" can then come only
  // from the path being refused, not from there being nothing to send.
  writeFile(temp_.path() / "secret.txt", "outside the backup folder");
  struct Case {
    const char* what;
    std::optional<std::string> device;
    std::optional<std::string> path;
  };
  std::vector<Case> cases{
      {"no path", std::nullopt, std::nullopt},
      {"a missing file", std::nullopt, "Unknown date/b.jpg"},
      {"a folder", std::nullopt, "Unknown date"},
      {"a path leaving the folder", std::nullopt, "../../../secret.txt"},
      {"a hidden escape", std::nullopt, "Unknown date/../../../../secret.txt"},
      {"an absolute path", std::nullopt, (temp_.path() / "secret.txt").string()},
      {"a device that does not exist", "No Such Phone", "Unknown date/a.jpg"},
      {"a device name that leaves the root", "..", "Backups/Pomsy/Ana's iPhone/Unknown date/a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkMessage fetch = LinkMessage::of("fetch");
    fetch.device = c.device;
    fetch.path = c.path;
    auto reply = phone_->ask(fetch);
    // Refused paths and absent files get the same answer, so the reply does not reveal whether
    // something exists outside the folder.
    EXPECT_EQ(reply.type, "error");
    EXPECT_EQ(reply.reason, "missing");
  }
  expectStillAnswering();
  EXPECT_TRUE(problems().empty());
}

TEST_F(ConversationTest, LinksPlantedInTheDeviceFolderAreNeverFollowed) {
  // Outside the backup folder: a secret file, and a folder of files a link could expose.
  const fs::path outside = temp_.path() / "outside";
  writeFile(outside / "secret.jpg", "secret");
  writeFile(outside / "Unknown date/in.jpg", "inside a linked folder");
  writeFile(device_ / "real/own.jpg", "own");
  fs::create_directories(device_ / "real");
  fs::create_symlink(outside / "secret.jpg", device_ / "real/link.jpg");  // a linked file
  fs::create_directory_symlink(outside, device_ / "Trips");               // a linked folder
  fs::create_directory_symlink(outside, deviceFolder("Linked Phone"));    // a linked device folder

  struct Case {
    const char* what;
    std::optional<std::string> device;
    std::string path;
    // The true size of the file behind the link: "secret" has 6 bytes, "inside a linked folder"
    // has 22. A followed link would therefore pass the size comparison and be noticed.
    std::int64_t size;
  };
  const std::vector<Case> cases{
      {"a linked file", std::nullopt, "real/link.jpg", 6},
      {"a file in a linked folder", std::nullopt, "Trips/secret.jpg", 6},
      {"a deeper file in a linked folder", std::nullopt, "Trips/Unknown date/in.jpg", 22},
      {"a linked device folder", "Linked Phone", "secret.jpg", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // "check" and "verify" are asked without a device in this test, so the linked device folder is
    // tried through "thumbs" and "fetch", which carry one.
    if (!c.device) {
      EXPECT_EQ(phone_->ask(withFiles("check", {ref(c.path, c.size)})).present, std::vector<bool>{false});
      // Following the link would give "ok", or "damaged" for in.jpg, which has another
      // fingerprint. Only "missing" shows that the link was treated as nothing there.
      EXPECT_EQ(phone_->ask(withFiles("verify", {ref(c.path, c.size, sha256Of(readFile(outside / "secret.jpg")))})).results,
                std::vector<std::string>{"missing"});
    }
    LinkMessage thumbs = withFiles("thumbs", {ref(c.path, c.size)});
    thumbs.device = c.device;
    EXPECT_EQ(phone_->ask(thumbs).thumbs, (std::vector<std::optional<Bytes>>(1)));
    LinkMessage fetch = LinkMessage::of("fetch");
    fetch.device = c.device;
    fetch.path = c.path;
    auto reply = phone_->ask(fetch);
    EXPECT_EQ(reply.type, "error");
    EXPECT_EQ(reply.reason, "missing");
  }
  // The catalog lists the real file only, and no linked device.
  auto catalog = json::decode<LinkCatalog>(phone_->ask(LinkMessage::of("catalog")).data.value());
  EXPECT_EQ(catalog.devices, std::vector<std::string>{name_});
  ASSERT_EQ(catalog.files.size(), 1u);
  EXPECT_EQ(catalog.files[0].p, "real/own.jpg");

  // An offer into the linked folder writes nothing there; the conversation goes on.
  const std::string data = "a new photo";
  LinkMessage offer = offerFor("new.jpg", data);
  offer.folder = "Trips";
  // The offer itself is accepted: the linked folder stops the file only once its data has arrived,
  // and the phone learns of it from the answer to the chunk.
  EXPECT_EQ(phone_->ask(offer).type, "accept");
  phone_->sendChunk(data);
  auto answer = phone_->answer();
  EXPECT_EQ(answer.type, "error");
  EXPECT_EQ(answer.reason, "damaged");
  EXPECT_FALSE(fs::exists(outside / "new.jpg"));
  // The two entries are secret.jpg and "Unknown date". Counting them also catches a file left
  // there under a name other than new.jpg.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  expectStillAnswering();
}

TEST_F(ConversationTest, InfoIsReportedWithoutAnswer) {
  LinkPhoneInfo info;
  info.system = "iOS 17.4";
  info.photos = 1200;
  info.run = LinkBackupRun{3, 10, 300, 1000, std::nullopt};
  LinkMessage report = LinkMessage::of("info");
  report.info = info;
  phone_->send(report);
  phone_->send(LinkMessage::of("info"));  // without a record: ignored
  // The loop takes messages in order, so once this question is answered both reports have been
  // handled and the events can be read without waiting.
  expectStillAnswering();

  auto infos = events_.ofType<Receiver::Info>();
  // Two messages were sent, but only the one with a record may become an event.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos.front().phoneId, keys_.id());
  EXPECT_EQ(infos.front().info, info);
}

TEST_F(ConversationTest, UnpairIsReportedAnsweredAndEndsTheConversation) {
  auto reply = phone_->ask(LinkMessage::of("unpair"));
  EXPECT_EQ(reply.type, "unpaired");
  EXPECT_EQ(phone_->receiveFailure().kind(), LinkError::Kind::closed);
  // Disconnected is the last event of a conversation, so its end is awaited before the recorded
  // calls and events are read.
  ASSERT_EQ(waitForEnd(name_), "");

  ASSERT_EQ(unpairedCalls_.size(), 1u);
  EXPECT_EQ(unpairedCalls_.front().id, keys_.id());
  // unpaired comes right before disconnected, for the same phone.
  auto all = events_.all();
  // The size is unsigned: with fewer than two events, size() - 2 would wrap around and index far
  // outside the list.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], Receiver::Event(Receiver::Unpaired{unpairedCalls_.front()}));
  EXPECT_EQ(all.back(), Receiver::Event(Receiver::Disconnected{name_}));
  EXPECT_TRUE(problems().empty());
}

TEST_F(ConversationTest, ByeEndsTheConversationWithoutAnswer) {
  phone_->send(LinkMessage::of("bye"));
  // The close must be the next thing the phone sees; a reply to "bye" would arrive in its place.
  EXPECT_EQ(phone_->receiveFailure().kind(), LinkError::Kind::closed);
  EXPECT_EQ(waitForEnd(name_), "");
  EXPECT_TRUE(problems().empty());
}

TEST_F(ConversationTest, PhoneGoingAwayIsADisconnection) {
  // Closing without a "bye" ends the conversation just as normally and is not reported as a
  // problem.
  phone_->close();
  EXPECT_EQ(waitForEnd(name_), "");
  EXPECT_TRUE(problems().empty());
}

TEST_F(ConversationTest, WhatTheLoopDoesNotUnderstandEndsItWithAProblem) {
  struct Case {
    const char* what;
    std::function<void(TestPhone&)> act;
    std::string expected;
  };
  std::vector<Case> cases{
      {"unknown type", [](TestPhone& p) { p.send(LinkMessage::of("frobnicate")); },
       R"(protocolError("unknown frobnicate"))"},
      {"type in other case", [](TestPhone& p) { p.send(LinkMessage::of("Bye")); }, R"(protocolError("unknown Bye"))"},
      {"data without offer", [](TestPhone& p) { p.sendChunk("stray bytes"); }, R"(protocolError("unexpected data"))"},
      {"the phone's error", [](TestPhone& p) {
         // "error" is a type the loop knows, so this ends as refused with the phone's own reason,
         // not as a protocol error.
         LinkMessage m = LinkMessage::of("error");
         m.reason = "cancelled";
         p.send(m);
       }, R"(refused("cancelled"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Problems pile up over the cases, so the count taken before each conversation is also the
    // index of the one it adds.
    std::size_t before = problems().size();
    // Each case ends its conversation and so needs a new one. It uses the same keys and name as
    // phone_, whose conversation stays open beside it.
    auto phone = welcomed(keys_, name_);
    c.act(*phone);
    EXPECT_EQ(phone->receiveFailure().kind(), LinkError::Kind::closed);
    // The phone can see the close before the receiver has recorded the problem, so the test polls
    // for up to 2 s instead of looking once.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (problems().size() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_GT(problems().size(), before);
    EXPECT_EQ(problems()[before], name_ + ": " + c.expected);
  }
  // The first phone's conversation is untouched by the others' ends.
  expectStillAnswering();
}

// Built on ReceiverTest, without a phone welcomed in advance: these tests set the folder or the
// options first, since a conversation takes them as they are when it starts.
class ConversationLimitsTest : public ReceiverTest {};

TEST_F(ConversationLimitsTest, UnwritableFolderIsAnsweredAndEndsNormally) {
  // No folder can be created below a plain file, not even by root, whom permission bits would not
  // stop.
  writeFile(temp_.path() / "a file", "not a folder");
  setFolder(temp_.path() / "a file");
  auto keys = knownPhone("Phone");
  auto phone = welcomed(keys, "Phone");
  // The phone has asked nothing: the receiver sends this error by itself, then closes.
  auto reply = phone->answer();
  EXPECT_EQ(reply.type, "error");
  EXPECT_EQ(reply.reason, "notWritable");
  EXPECT_EQ(phone->receiveFailure().kind(), LinkError::Kind::closed);
  EXPECT_EQ(waitForEnd("Phone"), "");
  EXPECT_TRUE(problems().empty());
}

TEST_F(ConversationLimitsTest, MissingChosenFolderIsNotWritableAndNeverCreatedUntilItIsBack) {
  // The chosen folder is on a drive that is not mounted.
  const fs::path drive = temp_.path() / "USB";
  setFolder(drive / "Photos");
  auto keys = knownPhone("Phone");
  {
    auto phone = welcomed(keys, "Phone");
    auto reply = phone->answer();
    EXPECT_EQ(reply.type, "error");
    EXPECT_EQ(reply.reason, "notWritable");
    EXPECT_EQ(waitForEnd("Phone"), "");
  }
  // Not even the parent may appear. A folder made at an unmounted drive's place would take the
  // backup onto the wrong disk.
  EXPECT_FALSE(fs::exists(drive));

  // The drive is back: the next conversation backs up into it.
  fs::create_directories(drive / "Photos");
  // The folder is not set again, so the earlier failure is not remembered: each conversation looks
  // at the disk afresh.
  auto phone = welcomed(keys, "Phone");
  EXPECT_EQ(phone->ask(LinkMessage::of("check")).type, "checked");
  // Only the chosen folder has to exist beforehand; the levels below it are created by the
  // receiver.
  EXPECT_TRUE(fs::is_directory(drive / "Photos" / "Pomsy" / "Phone" / ".quen"));
}

TEST_F(ConversationLimitsTest, SilentPhoneIsDisconnectedAfterTheTimeLimit) {
  auto options = defaultOptions();
  options.conversationTimeout = 0.3;
  startReceiver(options);
  auto keys = knownPhone("Quiet");
  auto phone = welcomed(keys, "Quiet");
  // The phone sends nothing after its welcome. Waiting up to 2 s for a limit of 0.3 s leaves room
  // for a slow machine.
  EXPECT_EQ(phone->receiveFailure(2s).kind(), LinkError::Kind::closed);
  EXPECT_EQ(waitForEnd("Quiet"), "");
  EXPECT_TRUE(problems().empty());
}

TEST_F(ConversationLimitsTest, ConversationKeepsTheFolderItStartedWith) {
  auto keys = knownPhone("Phone");
  auto phone = welcomed(keys, "Phone");
  writeFile(deviceFolder("Phone") / "Unknown date/a.jpg", "a");
  LinkMessage check = LinkMessage::of("check");
  check.files = std::vector<LinkFileRef>{{"Unknown date/a.jpg", 1, std::nullopt}};
  EXPECT_EQ(phone->ask(check).present, std::vector<bool>{true});
  // The user picks another folder: the running conversation still answers from the first one,
  // a new one from the new folder.
  auto elsewhere = temp_.path() / "Elsewhere";
  fs::create_directories(elsewhere);
  setFolder(elsewhere);
  // The new folder has no such file, so true can come only from the first one.
  EXPECT_EQ(phone->ask(check).present, std::vector<bool>{true});
  // The same phone asks the same question while its first conversation is still open; only the
  // moment each conversation started differs.
  auto second = welcomed(keys, "Phone");
  EXPECT_EQ(second->ask(check).present, std::vector<bool>{false});
}

}  // namespace
}  // namespace quen::test
