// The temporary file of an offer: chunks handed over before the file exists wait for it in the
// queue, and a file that cannot be made is reported to the conversation, with nothing left behind.
#include "receiver/incoming_file.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "receiver_harness.hpp"
#include "support/temp_folder.hpp"

namespace quen::test {
namespace {

namespace fs = std::filesystem;

std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return data;
}

SecureLink::Chunk chunkOf(std::string_view bytes) {
  return SecureLink::Chunk(LinkBuffer::copyOf(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                           0, bytes.size());
}

// A chunk for the file at `offset`, laid out in memory as the link lays one out (after a kind
// byte, page for page as in the file), so that it goes to the disk without a copy.
SecureLink::Chunk placedChunkOf(std::string_view bytes, std::size_t offset) {
  constexpr std::size_t page = LinkBuffer::pageSize;
  LinkBuffer frame(1 + bytes.size(), 1 + (page - offset % page) % page);
  std::memcpy(frame.data() + 1, bytes.data(), bytes.size());
  return SecureLink::Chunk(std::move(frame), 1, bytes.size());
}

bool isReady(std::future<IncomingFile::Written>& result) {
  return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The file-work pool is an io_context the test runs by hand, so the file is made only when the
// test lets it: the conversation's side (append, finish) runs first, on its own io_context.
TEST(IncomingFileTest, ChunksGivenBeforeTheFileIsMadeWaitForItInTheQueue) {
  struct Case {
    const char* what;
    std::size_t chunk;
    std::size_t chunks;
    bool waitsForRoom;  // more than the queue holds: the conversation waits before it finishes
    bool placed;        // laid out as the link lays chunks out: written past the page cache, their
                        // writes on their way while the next chunks come
  };
  const Case cases[] = {
      {"one small chunk", 1000, 1, false, false},
      {"several chunks, written and hashed as one batch", 300 * 1000, 4, false, false},
      {"more than the queue holds", 1024 * 1024, 3, true, false},
      {"more than the queue holds, written directly", 1024 * 1024, 6, true, true},
      {"odd pieces, written directly", 300 * 1000 + 7, 9, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder root;
    BackupWriter writer{root.path(), "Work iPhone"};
    const std::string data = patterned(c.chunk * c.chunks);
    asio::io_context pool, conversation;
    IncomingFile file(writer.deviceFolder / ".quen" / "incoming-test", pool.get_executor());
    bool allGiven = false;
    auto result = asio::co_spawn(
        conversation,
        [&]() -> asio::awaitable<IncomingFile::Written> {
          file.startCreating(writer, static_cast<std::int64_t>(data.size()));
          for (std::size_t at = 0; at < data.size(); at += c.chunk) {
            const auto piece = std::string_view(data).substr(at, c.chunk);
            // Made before the co_await: GCC 12 frees a temporary of a conditional inside one early.
            SecureLink::Chunk chunk = c.placed ? placedChunkOf(piece, at) : chunkOf(piece);
            co_await file.append(std::move(chunk));
          }
          allGiven = true;
          co_return co_await file.finish();
        },
        asio::use_future);

    conversation.poll();  // until it waits for the pool
    EXPECT_FALSE(isReady(result));
    EXPECT_EQ(allGiven, !c.waitsForRoom);
    EXPECT_FALSE(fs::exists(file.path())) << "made before the pool ran";

    // Made, written, hashed and flushed; the conversation goes on (also while chunks wait for
    // their writes to end and the conversation for room in the queue).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!isReady(result) && std::chrono::steady_clock::now() < deadline) {
      pool.restart();
      pool.poll();
      conversation.restart();
      conversation.poll();
    }
    ASSERT_TRUE(isReady(result)) << "the conversation still waits";
    const auto written = result.get();
    EXPECT_TRUE(allGiven);
    EXPECT_EQ(written.bytes, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(written.sha256, sha256Of(data));
    EXPECT_TRUE(readFile(file.path()) == data);
  }
}

// A slow phone's chunks are written and hashed on the conversation's thread as they come: more
// than the queue holds goes through while the file-work pool does nothing after making the file.
// A fast phone's chunks still wait in the queue for the pool.
TEST(IncomingFileTest, ASlowPhonesChunksAreTakenInWhereTheyArrive) {
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "a slow phone" : "a fast phone");
    TempFolder root;
    BackupWriter writer{root.path(), "Work iPhone"};
    constexpr std::size_t piece = 1024 * 1024, pieces = 6;  // more than the queue holds
    const std::string data = patterned(piece * pieces);
    asio::io_context pool, conversation;
    IncomingFile file(writer.deviceFolder / ".quen" / "incoming-test", pool.get_executor());
    std::size_t given = 0;
    bool made = false;
    auto result = asio::co_spawn(
        conversation,
        [&]() -> asio::awaitable<IncomingFile::Written> {
          file.startCreating(writer, static_cast<std::int64_t>(data.size()));
          co_await file.created();
          made = true;
          asio::steady_timer pause(conversation);
          for (std::size_t at = 0; at < data.size(); at += piece) {
            if (slow) {  // 1 MiB every 20 ms: 50 MiB/s
              pause.expires_after(std::chrono::milliseconds(20));
              co_await pause.async_wait(asio::use_awaitable);
            }
            SecureLink::Chunk chunk = placedChunkOf(std::string_view(data).substr(at, piece), at);
            co_await file.append(std::move(chunk));
            ++given;
          }
          co_return co_await file.finish();
        },
        asio::use_future);
    while (!made) {  // the pool makes the file
      pool.restart();
      pool.poll();
      conversation.restart();
      conversation.poll();
    }
    // Only the conversation runs now (a fast phone's conversation soon waits for room).
    conversation.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(slow ? 3000 : 300);
    while (given < pieces && std::chrono::steady_clock::now() < until)
      conversation.run_one_for(std::chrono::milliseconds(50));
    if (slow)
      EXPECT_EQ(given, pieces) << "the chunks waited for the pool";
    else
      EXPECT_LT(given, pieces) << "more than the queue holds went in without the pool";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!isReady(result) && std::chrono::steady_clock::now() < deadline) {
      pool.restart();
      pool.poll();
      conversation.restart();
      conversation.poll();
    }
    ASSERT_TRUE(isReady(result));
    const auto written = result.get();
    EXPECT_EQ(written.bytes, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(written.sha256, sha256Of(data));
    EXPECT_TRUE(readFile(file.path()) == data);
  }
}

TEST(IncomingFileTest, AFileThatCannotBeMadeIsReportedToTheConversationAndLeavesNothing) {
  TempFolder root;
  root.write("blocked", "a file where the device root would be");
  BackupWriter writer{root / "blocked", "Work iPhone"};
  const std::string data = patterned(200 * 1000);
  asio::io_context pool, conversation;
  IncomingFile file(writer.deviceFolder / ".quen" / "incoming-test", pool.get_executor());
  // The conversation waits here after its first chunk while the pool tries to make the file.
  asio::steady_timer gate(conversation, asio::steady_timer::time_point::max());
  std::size_t given = 0;
  auto result = asio::co_spawn(
      conversation,
      [&]() -> asio::awaitable<IncomingFile::Written> {
        file.startCreating(writer, static_cast<std::int64_t>(data.size()) * 3);
        for (int k = 0; k < 3; ++k) {
          co_await file.append(chunkOf(data));
          ++given;
          if (k == 0) {
            try {
              co_await gate.async_wait(asio::use_awaitable);
            } catch (const std::system_error&) {
              // let through
            }
          }
        }
        co_return co_await file.finish();
      },
      asio::use_future);
  conversation.poll();
  EXPECT_EQ(given, 1u);
  pool.poll();
  gate.cancel();
  conversation.poll();
  ASSERT_TRUE(isReady(result));
  EXPECT_THROW(result.get(), fs::filesystem_error);
  EXPECT_EQ(given, 1u) << "a chunk after the failure was known was taken";
  EXPECT_TRUE(readFile(root / "blocked") == "a file where the device root would be");
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quen::test
