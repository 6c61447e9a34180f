#pragma once
// A small HTTP client: one GET at a time per call, answered on a thread of the client.
#include <filesystem>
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
  // Starts a GET of url whose body goes straight into `file` (created or emptied), and returns at
  // once. progress gets the completed fraction (0.0 to 1.0) each time it changes, while the size
  // is known; the completion runs once, after the last progress call. In the response, body is
  // none (the bytes are in the file) and status is 0 when the transfer failed. Both run on a
  // thread of the client and not once the client is destroyed.
  virtual void download(std::string url, std::filesystem::path file, std::function<void(double)> progress,
                        std::function<void(HttpResponse)> completion) = 0;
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

// The scheme, host and path of an absolute URL (scheme exactly as written); none when the text is
// not one.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};
std::optional<UrlParts> parseUrl(std::string_view text);

}  // namespace quen::platform
