/*
 * Browses for the service type and reports whether an advertisement with the given id turns up
 * before a time limit. Each check has a CheckState shared by three handlers: service found, browse
 * error and deadline. The first to mark it done wins, and its result is posted to the main loop,
 * where the browse is torn down and the completion called. The handlers hold the Impl only weakly,
 * so a late one finds nothing once the object is gone.
 */
#include "net/visibility_check.hpp"

#include <cctype>
#include <cstdint>

namespace quen {

namespace {

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The value of "id" in a TXT record: keys compare without regard to case and the first one counts.
const std::string* idOf(const platform::FoundService& service) {
  // The returned pointer refers into service.txt and is valid only as long as the service is.
  for (const auto& [key, value] : service.txt)
    if (sameKey(key, "id")) return &value;
  return nullptr;
}

}  // namespace

// What the handlers of one check share: whoever first sets done delivers the result.
struct CheckState {
  // Guards `done`, which handlers may try to set at the same time.
  std::mutex mutex;
  bool done = false;
  std::uint64_t number = 0;
  TimerHandle deadline;
};

struct VisibilityCheck::Impl : std::enable_shared_from_this<VisibilityCheck::Impl> {
  std::shared_ptr<platform::DnsSd> dnsSd;
  std::shared_ptr<MainLoop> loop;
  // Main loop only.
  std::unique_ptr<platform::Browse> browser;
  std::shared_ptr<CheckState> current;
  std::uint64_t checks = 0;

  // Marks a check done; true for the caller that did it first.
  static bool finish(CheckState& check) {
    std::lock_guard lock(check.mutex);
    if (check.done) return false;
    check.done = true;
    return true;
  }

  void report(const std::shared_ptr<CheckState>& check, Result result,
              const std::shared_ptr<std::function<void(Result)>>& completion) {
    if (!finish(*check)) return;
    // Posting keeps the browse from being destroyed inside its own callback.
    loop->post([weak = weak_from_this(), check, result, completion] {
      auto self = weak.lock();
      if (!self) return;
      check->deadline.cancel();
      // A newer check may have started since the post; the browser then belongs to that one and
      // must be left alone.
      if (self->current == check) {
        self->browser.reset();  // this check's browse
        self->current.reset();
      }
      // Runs after the state is cleared, so the completion may itself start another check. An
      // empty completion is allowed.
      if (*completion) (*completion)(result);
    });
  }
};

VisibilityCheck::VisibilityCheck(std::shared_ptr<platform::DnsSd> dnsSd, std::shared_ptr<MainLoop> mainLoop)
    : impl_(std::make_shared<Impl>()) {
  impl_->dnsSd = std::move(dnsSd);
  impl_->loop = std::move(mainLoop);
}

VisibilityCheck::~VisibilityCheck() {
  if (impl_->current) {
    // Makes a handler that already holds the Impl return early from report.
    Impl::finish(*impl_->current);
    impl_->current->deadline.cancel();
  }
  // Stops the browse now, even if a running handler still keeps the Impl alive for a moment.
  impl_->browser.reset();
}

void VisibilityCheck::check(std::string id, double timeoutSeconds, std::function<void(Result)> completion) {
  auto& impl = *impl_;
  // A newer check replaces one still running: its browse stops and it reports nothing.
  if (impl.current) {
    Impl::finish(*impl.current);
    impl.current->deadline.cancel();
  }
  impl.browser.reset();

  auto check = std::make_shared<CheckState>();
  check->number = ++impl.checks;
  impl.current = check;
  // Shared so that the three handlers refer to one completion and need no copies of it.
  auto done = std::make_shared<std::function<void(Result)>>(std::move(completion));
  std::weak_ptr<Impl> weak = impl_;

  impl.browser = impl.dnsSd->browse(
      std::string(serviceType),
      [weak, check, done, id](const platform::FoundService& service) {
        auto found = idOf(service);
        // Unlike the key, the id value is compared exactly. Services with another id or none are
        // ignored and the browse goes on.
        if (!found || *found != id) return;
        if (auto self = weak.lock()) self->report(check, Result::visible, done);
      },
      [weak, check, done](const std::string&) {
        // Any browse error counts as blocked, and its text is dropped.
        if (auto self = weak.lock()) self->report(check, Result::blocked, done);
      });
  // With a limit of 5 seconds and a match after 2, the match marks the check done and the deadline
  // can no longer report.
  check->deadline = impl.loop->runAfter(timeoutSeconds, [weak, check, done] {
    if (auto self = weak.lock()) self->report(check, Result::notSeen, done);
  });
}

std::optional<std::string> VisibilityCheck::settingsURL() { return std::nullopt; }

std::string_view toString(VisibilityCheck::Result result) {
  switch (result) {
    case VisibilityCheck::Result::visible:
      return "visible";
    case VisibilityCheck::Result::blocked:
      return "blocked";
    case VisibilityCheck::Result::notSeen:
      return "notSeen";
  }
  // Reached only for a value that is none of the enumerators.
  return "";
}

}  // namespace quen
