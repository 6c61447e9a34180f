#pragma once
// A small HTTP client: one GET at a time per call, answered on a thread of the client.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quen::platform {

struct HttpResponse {
  int status = 0;                   // the HTTP status; 0 when the request failed or got no answer
  std::optional<std::string> body;  // the received bytes; none when the request failed
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Starts a GET of url and returns at once. The completion runs once on a thread of the client;
  // it does not run once the client is destroyed.
  virtual void get(std::string url, std::function<void(HttpResponse)> completion) = 0;
};

struct HttpOptions {
  // Longest wait for more data, and the longest time for a whole transfer, in seconds.
  double requestTimeout = 30;
  double resourceTimeout = 3600;
  // Only https is spoken (also after redirects). For tests, this also allows plain http to
  // 127.0.0.1 and localhost; it is never set in the app.
  bool allowLoopbackHttp = false;
};

// libcurl, no cookies, no cache, no stored credentials.
std::shared_ptr<HttpClient> makeCurlHttpClient(HttpOptions options = {});

// The scheme and host of an absolute URL, exactly as written; none when the text is not one.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parseUrl(std::string_view text);

}  // namespace quen::platform
