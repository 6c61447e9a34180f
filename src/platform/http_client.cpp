#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

namespace quen::platform {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
  CURLU* url = curl_url();
  ~UrlHandle() { curl_url_cleanup(url); }
};

std::string urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool isLoopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

// What the client's threads share with it: the transfers stop and stay silent once it is gone.
struct Shared {
  std::atomic<bool> closing{false};
};

// Where a GET's body goes: memory, up to a limit.
struct BodyTarget {
  std::string body;
  std::size_t limit = 0;
  bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<BodyTarget*>(user);
  if (target->body.size() + size * count > target->limit) {
    target->tooLarge = true;
    return 0;  // less than given ends the transfer
  }
  target->body.append(data, size * count);
  return size * count;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Shared*>(user)->closing ? 1 : 0;  // non-zero aborts the transfer
}

// Where a download goes, and whom to tell how far it got.
struct FileTarget {
  std::FILE* file = nullptr;
  bool writeFailed = false;
  Shared* shared = nullptr;
  const std::function<void(double)>* onProgress = nullptr;
  double lastFraction = -1;
  std::int64_t limit = -1;  // the most bytes the file may get; -1: no limit
  std::int64_t written = 0;
  bool tooLarge = false;
  CURL* curl = nullptr;
};

// Whether the answer being received is a 200 (only its body is the file; an error page is not).
bool answeredOk(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
}

size_t store(char* data, size_t size, size_t count, void* user) {
  auto* target = static_cast<FileTarget*>(user);
  if (!answeredOk(target->curl)) return size * count;  // an error page: dropped unwritten
  auto bytes = static_cast<std::int64_t>(size * count);
  if (target->limit >= 0 && target->written + bytes > target->limit) {
    target->tooLarge = true;  // more than announced: nothing of it is written
    return 0;
  }
  size_t written = std::fwrite(data, size, count, target->file);
  target->written += static_cast<std::int64_t>(written * size);
  if (written != count) target->writeFailed = true;
  return written * size;  // less than given ends the transfer
}

int downloadProgress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto* target = static_cast<FileTarget*>(user);
  if (target->shared->closing) return 1;
  // Progress is what reached the file, out of the announced size when there is one.
  if (target->limit > 0) total = target->limit;
  if (total > 0 && *target->onProgress && answeredOk(target->curl)) {
    double fraction = static_cast<double>(target->written) / static_cast<double>(total);
    if (fraction > 1) fraction = 1;
    if (fraction != target->lastFraction) {
      target->lastFraction = fraction;
      (*target->onProgress)(fraction);
    }
  }
  return 0;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpOptions options) : options_(options), shared_(std::make_shared<Shared>()) {
    initCurlOnce();
  }

  // Every transfer thread is joined: one left running could still be inside libcurl or OpenSSL
  // while the process exits and those libraries clean up.
  ~CurlHttpClient() override {
    shared_->closing = true;  // transfers abort at their next progress call
    std::list<Transfer> transfers;
    {
      std::lock_guard lock(mutex_);
      transfers.swap(transfers_);
    }
    for (auto& transfer : transfers) {
      // A completion may drop the last reference to this client on its own thread; that thread
      // cannot wait for itself, and touches nothing of the client any more.
      if (transfer.thread.get_id() == std::this_thread::get_id())
        transfer.thread.detach();
      else
        transfer.thread.join();
    }
  }

  void get(std::string url, std::function<void(HttpResponse)> completion) override {
    start([options = options_, shared = shared_, url = std::move(url), completion = std::move(completion)] {
      HttpResponse response = fetch(options, *shared, url, nullptr);
      if (!shared->closing && completion) completion(std::move(response));
    });
  }

  void download(std::string url, std::filesystem::path file, std::function<void(double)> onProgress,
                std::function<void(HttpResponse)> completion) override {
    download(std::move(url), std::move(file), -1, std::move(onProgress), std::move(completion));
  }

  void download(std::string url, std::filesystem::path file, std::int64_t maxBytes,
                std::function<void(double)> onProgress, std::function<void(HttpResponse)> completion) override {
    start([options = options_, shared = shared_, url = std::move(url), file = std::move(file), maxBytes,
           onProgress = std::move(onProgress), completion = std::move(completion)] {
      HttpResponse response{0, std::nullopt, HttpResponse::Failure::other};
      if (std::FILE* out = std::fopen(file.c_str(), "wbe")) {
        FileTarget target{out, false, shared.get(), &onProgress, -1};
        target.limit = maxBytes;
        response = fetch(options, *shared, url, &target);
        if (std::fclose(out) != 0 || target.writeFailed) response = {0, std::nullopt, HttpResponse::Failure::other};
        if (target.tooLarge) response = {0, std::nullopt, HttpResponse::Failure::tooLarge};
        response.body.reset();
      }
      if (!shared->closing && completion) completion(std::move(response));
    });
  }

 private:
  struct Transfer {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  // Runs `work` on a thread of its own; threads of transfers that have ended are joined here.
  void start(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    std::erase_if(transfers_, [](Transfer& transfer) {
      if (!*transfer.finished) return false;
      transfer.thread.join();
      return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    transfers_.push_back({std::thread([work = std::move(work), finished] {
                            work();
                            *finished = true;
                          }),
                          finished});
  }

  // The body goes into `target` when given, else into the response.
  static HttpResponse fetch(const HttpOptions& options, Shared& shared, const std::string& url, FileTarget* target) {
    using Failure = HttpResponse::Failure;
    auto parts = parseUrl(url);
    if (!parts) return {0, std::nullopt, Failure::other};
    bool plainLoopback = options.allowLoopbackHttp && parts->scheme == "http" && isLoopbackHost(parts->host);
    if (parts->scheme != "https" && !plainLoopback) return {0, std::nullopt, Failure::notHttps};

    CURL* curl = curl_easy_init();
    if (!curl) return {0, std::nullopt, Failure::other};
    BodyTarget body{{}, options.maxBodyBytes, false};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plainLoopback ? "http" : "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, plainLoopback ? "*" : "");
    // Longest wait for more data: a transfer slower than one byte a second for that long ends.
    auto request = static_cast<long>(options.requestTimeout < 1 ? 1 : options.requestTimeout);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.resourceTimeout * 1000));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (target) {
      target->curl = curl;
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, store);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, target);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, downloadProgress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, target);
    } else {
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &shared);
    }
    CURLcode result = curl_easy_perform(curl);
    HttpResponse response;
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      response.status = static_cast<int>(status);
      response.body = std::move(body.body);
    } else if (result == CURLE_PEER_FAILED_VERIFICATION) {
      response.failure = Failure::notTrusted;
    } else if (result == CURLE_UNSUPPORTED_PROTOCOL) {
      response.failure = Failure::notHttps;  // a redirect to anything but https
    } else if (body.tooLarge || (target && target->tooLarge)) {
      response.failure = Failure::tooLarge;
    } else {
      response.failure = Failure::other;
    }
    curl_easy_cleanup(curl);
    return response;
  }

  HttpOptions options_;
  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  std::list<Transfer> transfers_;
};

}  // namespace

std::shared_ptr<HttpClient> makeCurlHttpClient(HttpOptions options) { return std::make_shared<CurlHttpClient>(options); }

std::optional<UrlParts> parseUrl(std::string_view text) {
  UrlHandle handle;
  if (!handle.url) return std::nullopt;
  std::string copy(text);
  if (curl_url_set(handle.url, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  // The scheme exactly as written (the parser lower-cases it).
  auto colon = copy.find(':');
  parts.scheme = copy.substr(0, colon);
  parts.host = urlPart(handle.url, CURLUPART_HOST);
  parts.path = urlPart(handle.url, CURLUPART_PATH);
  return parts;
}

}  // namespace quen::platform
