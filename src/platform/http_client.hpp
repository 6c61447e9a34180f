#pragma once
// A small HTTP client: one GET at a time per call, answered on a thread of the client.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quen::platform {

struct HttpResponse {
  // Why a request got no answer to look at, where that matters to the user.
  enum class Failure {
    none,
    notHttps,          // the address (or a redirect) is not https
    notTrusted,        // the site's certificate did not check against this computer's trusted ones
    tooLarge,          // more bytes came than allowed
    other,             // any other failure: no connection, a time-out, a broken transfer, a full disk
  };
  int status = 0;                   // the HTTP status; 0 when the request failed or got no answer
  std::optional<std::string> body;  // the received bytes; none when the request failed
  Failure failure = Failure::none;  // set whenever status is 0
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Starts a GET of url and returns at once. The completion runs once on a thread of the client;
  // it does not run once the client is destroyed.
  virtual void get(std::string url, std::function<void(HttpResponse)> completion) = 0;
  // Starts a GET of url whose body goes straight into `file` (created or emptied), and returns at
  // once. progress gets the completed fraction (0.0 to 1.0) each time it changes, while the size
  // is known; the completion runs once, after the last progress call. In the response, body is
  // none (the bytes are in the file) and status is 0 when the transfer failed. Both run on a
  // thread of the client and not once the client is destroyed.
  virtual void download(std::string url, std::filesystem::path file, std::function<void(double)> progress,
                        std::function<void(HttpResponse)> completion) = 0;
  // The same, stopped as soon as more than `maxBytes` would reach the file (then failure tooLarge,
  // and at most maxBytes are in it); the progress is measured against maxBytes, and only a 200
  // answer's body is written or counted. Clients that can't bound a transfer run it unbounded.
  virtual void download(std::string url, std::filesystem::path file, std::int64_t maxBytes,
                        std::function<void(double)> progress, std::function<void(HttpResponse)> completion) {
    (void)maxBytes;
    download(std::move(url), std::move(file), std::move(progress), std::move(completion));
  }
};

struct HttpOptions {
  // Longest wait for more data, and the longest time for a whole transfer, in seconds.
  double requestTimeout = 30;
  double resourceTimeout = 3600;
  // Only https is spoken (also after redirects). For tests, this also allows plain http to
  // 127.0.0.1 and localhost; it is never set in the app.
  bool allowLoopbackHttp = false;
  // The largest body get() takes into memory (the update feed is a few hundred bytes); a longer
  // one fails as tooLarge.
  std::size_t maxBodyBytes = 64 * 1024;
};

// libcurl, no cookies, no cache, no stored credentials.
std::shared_ptr<HttpClient> makeCurlHttpClient(HttpOptions options = {});

// The scheme, host and path of an absolute URL (scheme exactly as written); none when the text is
// not one.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<UrlParts> parseUrl(std::string_view text);

}  // namespace quen::platform
