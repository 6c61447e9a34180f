#include "receiver/incoming_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "link/crypto.hpp"
#include "link/waiter.hpp"
#include "platform/step_times.hpp"
#include "storage/file_appender.hpp"
#include "storage/file_ops.hpp"

namespace quen {
namespace {

namespace fs = std::filesystem;

bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  if (isDiskFull(error)) throw DiskFull{};
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

struct IncomingFile::State : std::enable_shared_from_this<State> {
  State(fs::path p, asio::any_io_executor e) : path(std::move(p)), pool(std::move(e)) {}
  ~State() {
    if (fd >= 0) ::close(fd);
    if (created) ::unlink(path.c_str());
  }

  const fs::path path;
  const asio::any_io_executor pool;

  // ---- touched only by the one task that drains the queue (or by create before any chunk); the
  // hash also by the task hashing the batch being written, which ends before the next batch ----
  int fd = -1;
  bool created = false;
  // Chunks whose direct writes may still be on their way (still counted in queuedBytes): let go
  // once written, so that neither the hashing of the next chunks nor a slow phone's chunk waits
  // for the disk. Declared before the appender, whose end waits for those writes.
  std::deque<SecureLink::Chunk> writing;
  std::optional<storage::FileAppender> appender;  // once the file is open
  Sha256 hash;
  std::int64_t written = 0;
  std::int64_t flushedUpTo = 0;  // of the bytes written through the page cache: where the last early flush was asked for
  std::optional<BackupDate> modified;

  // ---- touched only by the conversation ----
  // When the last chunk was handed over (at first: when the file was asked for).
  std::optional<std::chrono::steady_clock::time_point> lastChunkAt;

  // ---- guarded by lock ----
  std::mutex lock;
  std::deque<SecureLink::Chunk> queue;
  std::size_t queuedBytes = 0;
  bool draining = false;  // a drain task (or the task creating the file) is posted or running
  bool creating = false;  // the file is being created
  std::exception_ptr failure;
  std::unique_ptr<Waiter> createdWaiter;
  std::unique_ptr<Waiter> roomWaiter;
  std::unique_ptr<Waiter> finishWaiter;  // finish() waits: complete the file once the queue is empty
  std::function<void(const Written&)> then;  // set with finishWaiter
  std::optional<Written> result;

  // On the pool: creates the file, then writes what was queued meanwhile. Until it is done it
  // counts as the drain task, so no chunk is written before the file is open.
  void create(const BackupWriter& writer, std::int64_t size) {
    std::exception_ptr error;
    try {
      open(writer, size);
    } catch (...) {
      error = std::current_exception();
    }
    std::unique_ptr<Waiter> waiters[3];
    {
      std::lock_guard hold(lock);
      creating = false;
      waiters[0] = std::move(createdWaiter);
      if (error) {
        failure = error;
        draining = false;
        waiters[1] = std::move(roomWaiter);
        waiters[2] = std::move(finishWaiter);
      }
    }
    for (auto& waiter : waiters)
      if (waiter) waiter->resume();
    if (!error) drain();
  }

  void open(const BackupWriter& writer, std::int64_t size) {
    try {
      fd = writer.createIncoming(path.filename().string()).release();
    } catch (const fs::filesystem_error& e) {
      if (isDiskFull(e.code().value())) throw DiskFull{};
      throw;
    }
    created = true;
    appender.emplace(fd, path);
    whileWriting([&] { appender->reserve(size); });
  }

  // The bytes go to the disk where they can (see FileAppender), else into the page cache.
  void write(ByteView bytes) {
    whileWriting([&] { appender->append(bytes); });
    written = appender->size();
    if (appender->cachedBytes() - flushedUpTo >= flushStep) {
      flushedUpTo = appender->cachedBytes();
      flushEarly();
    }
  }

  template <class Work>
  void whileWriting(Work work) {
    try {
      work();
    } catch (const fs::filesystem_error& e) {
      if (isDiskFull(e.code().value())) throw DiskFull{};
      throw;
    }
  }

  // Makes what is written through the page cache so far durable on another pool thread while more
  // arrives (its write-back starts then), so that the final flush, which the phone's receipt waits
  // for, has only the rest of the file to flush (what went straight to the disk is there already).
  // It works on the file opened anew, which it closes: the file may be completed, closed or
  // removed meanwhile. Opened anew, not duplicated: the kernel reports a write-back error once to
  // each opening of a file, so a duplicate's flush could take the error that the final flush must
  // see. Only a speed-up: its own result is not looked at.
  void flushEarly() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int again = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (again < 0) return;
    asio::post(pool, [again] {
      ::fdatasync(again);
      ::close(again);
    });
  }

  Written complete() {
    platform::StepClock clock("receiver: completing the temporary file");
    whileWriting([&] { appender->finish(); });
    clock.step("last block");
    storage::setModified(fd, modified);
    clock.step("dated");
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) fail("fsync", path, errno);  // EROFS too
    clock.step("fsync");
    int f = std::exchange(fd, -1);
    if (::close(f) != 0 && errno != EINTR) fail("close", path, errno);
    clock.step("closed");
    return {hash.finishHex(), written};
  }

  // One batch of several chunks, hashed on one pool thread while another writes it. Whichever of
  // the two finishes last goes on with the next batch; no thread waits for the other.
  struct Batch {
    std::deque<SecureLink::Chunk> chunks;
    std::atomic<int> unfinished{2};
    std::exception_ptr writeError;
  };

  // On the pool: writes and hashes what is queued, batch after batch, until the queue is empty;
  // then completes the file when that was asked for.
  void drain() {
    for (;;) {
      std::deque<SecureLink::Chunk> chunks;
      bool failed = false;
      bool finishing = false;
      bool full = false;
      {
        std::lock_guard hold(lock);
        failed = failure != nullptr;
        // Over the limit, the conversation waits (or is about to) for room: held chunks must go.
        // Under it, a chunk that takes the queue over the limit starts another task.
        full = queuedBytes > queueLimit;
        if (queue.empty()) {
          if (!finishWaiter && (writing.empty() || !full)) {
            // Chunks still being written stay behind; a later task lets them go.
            draining = false;
            return;
          }
          finishing = finishWaiter != nullptr;
        } else {
          chunks.swap(queue);
        }
      }
      if (finishing) {
        finish(failed);
        return;
      }
      // Chunks written meanwhile go; when the conversation waits for room, once written.
      if (!writing.empty()) letWrittenGo(full || failed);
      if (failed) {  // dropped unwritten: the file is failing anyway
        batchDone(chunks, nullptr);
        continue;
      }
      if (appender && appender->writesBehind()) {
        // The disk writes while this thread hashes, and the chunks stay until they are written:
        // the next batch is hashed meanwhile, not after the disk is done with this one.
        std::exception_ptr error;
        try {
          for (const auto& chunk : chunks) write(chunk.bytes());
          for (const auto& chunk : chunks) hash.update(chunk.bytes());
        } catch (...) {
          error = std::current_exception();
        }
        for (auto& chunk : chunks) writing.push_back(std::move(chunk));
        chunks.clear();
        if (error) {
          settleQuietly();
          batchDone(writing, error);
        } else {
          letWrittenGo(false);
        }
        continue;
      }
      if (chunks.size() == 1) {
        // One chunk (a phone slower than the disk): written and hashed here, while it is in this
        // core's cache, rather than waking a second thread for it.
        std::exception_ptr error;
        try {
          write(chunks.front().bytes());
          hash.update(chunks.front().bytes());
        } catch (...) {
          error = std::current_exception();
        }
        batchDone(chunks, error);
        continue;
      }
      auto batch = std::make_shared<Batch>();
      batch->chunks = std::move(chunks);
      asio::post(pool, [self = shared_from_this(), batch] {
        for (const auto& chunk : batch->chunks) self->hash.update(chunk.bytes());
        if (!lastPart(*batch)) return;  // the writing thread goes on
        self->batchDone(batch->chunks, batch->writeError);
        self->drain();
      });
      try {
        for (const auto& chunk : batch->chunks) write(chunk.bytes());
      } catch (...) {
        batch->writeError = std::current_exception();
      }
      if (!lastPart(*batch)) return;  // the hashing thread goes on
      batchDone(batch->chunks, batch->writeError);
    }
  }

  // Lets the chunks in `writing` go when their writes are done (with `wait`, once they are), with
  // the error of a write that failed.
  void letWrittenGo(bool wait) {
    if (!wait && !appender->doneWriting()) return;
    std::exception_ptr error;
    try {
      appender->settle();
    } catch (...) {
      error = std::current_exception();
    }
    batchDone(writing, error);
  }

  // Waits for the writes on their way, whatever their outcome: nothing reads the chunks any more.
  void settleQuietly() noexcept {
    try {
      appender->settle();
    } catch (...) {
    }
  }

  // Whether the writing or the hashing of a batch that just ended was the second to end.
  static bool lastPart(Batch& batch) { return batch.unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1; }

  // Gives the batch's buffers back before the conversation reads more, and lets it go on when
  // the queue has room again.
  void batchDone(std::deque<SecureLink::Chunk>& chunks, std::exception_ptr error) {
    std::size_t bytes = 0;
    for (const auto& chunk : chunks) bytes += chunk.size();
    chunks.clear();
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard hold(lock);
      queuedBytes -= bytes;
      if (error && !failure) failure = error;
      if (roomWaiter && (queuedBytes <= queueLimit || failure)) waiter = std::move(roomWaiter);
    }
    if (waiter) waiter->resume();
  }

  // Every chunk is written (or the file failed): completes the file, runs finish()'s `then` and
  // wakes finish().
  void finish(bool failed) {
    std::optional<Written> done;
    std::exception_ptr error;
    if (!failed) {
      try {
        done = complete();  // waits for the writes still on their way
      } catch (...) {
        error = std::current_exception();
      }
    }
    if (appender) settleQuietly();
    batchDone(writing, nullptr);
    std::function<void(const Written&)> next;
    {
      std::lock_guard hold(lock);
      next = std::move(then);
    }
    if (done && next) next(*done);
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard hold(lock);
      if (error) failure = error;
      if (done) result = std::move(done);
      if (!result && !failure) failure = std::make_exception_ptr(std::logic_error("incoming file not written"));
      waiter = std::move(finishWaiter);
      draining = false;
    }
    if (waiter) waiter->resume();
  }

  // Under lock: makes sure a drain task runs.
  void startDrainLocked() {
    if (draining) return;
    draining = true;
    asio::post(pool, [self = shared_from_this()] { self->drain(); });
  }

  void throwIfFailed() {
    std::exception_ptr error;
    {
      std::lock_guard hold(lock);
      error = failure;
    }
    if (error) std::rethrow_exception(error);
  }
};

IncomingFile::IncomingFile(fs::path path, asio::any_io_executor pool)
    : state_(std::make_shared<State>(std::move(path), std::move(pool))) {}

// The name goes at once; a batch still being written keeps the state (and the descriptor of the
// unlinked file) alive until it is done.
IncomingFile::~IncomingFile() { remove(); }

const fs::path& IncomingFile::path() const noexcept { return state_->path; }

void IncomingFile::startCreating(BackupWriter writer, std::int64_t size, std::optional<BackupDate> modified) {
  state_->modified = modified;  // before any chunk: read only by the writing task
  state_->lastChunkAt = std::chrono::steady_clock::now();  // the first chunk's rate counts from the answer
  {
    std::lock_guard hold(state_->lock);
    state_->creating = true;
    state_->draining = true;
  }
  asio::post(state_->pool, [state = state_, writer = std::move(writer), size] { state->create(writer, size); });
}

asio::awaitable<void> IncomingFile::created() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler), executor);
        {
          std::lock_guard hold(state_->lock);
          if (state_->creating) {
            state_->createdWaiter = std::move(waiter);
            return;
          }
        }
        waiter->resume();
      },
      asio::use_awaitable);
  state_->throwIfFailed();
}

asio::awaitable<void> IncomingFile::append(SecureLink::Chunk chunk) {
  // How quickly the chunks come: this one's bytes over the time since the one before.
  const auto now = std::chrono::steady_clock::now();
  const bool slowPhone = state_->lastChunkAt && static_cast<double>(chunk.size()) <
                                                    slowBelow * std::chrono::duration<double>(now - *state_->lastChunkAt).count();
  state_->lastChunkAt = now;
  bool wait = false;
  bool here = false;
  {
    std::lock_guard hold(state_->lock);
    if (!state_->failure) {
      // From a slow phone, a chunk that finds the file open and nothing else being done is written
      // (to be written behind) and hashed here at once, without a hand-over to another thread.
      here = slowPhone && !state_->draining && !state_->creating && state_->queue.empty() && state_->appender &&
             state_->appender->writesBehind() && state_->queuedBytes + chunk.size() <= queueLimit;
      state_->queuedBytes += chunk.size();
      state_->queue.push_back(std::move(chunk));
      if (here)
        state_->draining = true;
      else
        state_->startDrainLocked();
      wait = state_->queuedBytes > queueLimit;
    }
  }
  if (here) state_->drain();  // the queue stays under its limit: never waits for the disk
  if (wait) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          auto waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler), executor);
          {
            std::lock_guard hold(state_->lock);
            if (state_->queuedBytes > queueLimit && !state_->failure) {
              state_->roomWaiter = std::move(waiter);
              return;
            }
          }
          waiter->resume();
        },
        asio::use_awaitable);
  }
  state_->throwIfFailed();
}

asio::awaitable<IncomingFile::Written> IncomingFile::finish(std::function<void(const Written&)> then) {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler), executor);
        {
          std::lock_guard hold(state_->lock);
          if (!state_->result && !state_->failure) {
            state_->finishWaiter = std::move(waiter);
            state_->then = std::move(then);
            state_->startDrainLocked();
            return;
          }
        }
        waiter->resume();
      },
      asio::use_awaitable);
  state_->throwIfFailed();
  Written written;
  {
    std::lock_guard hold(state_->lock);
    written = *state_->result;
  }
  co_return written;
}

void IncomingFile::remove() noexcept {
  // The descriptor (if still open) keeps writing into the unlinked file, which then vanishes.
  ::unlink(state_->path.c_str());
}

}  // namespace quen
