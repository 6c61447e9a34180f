#pragma once
// An HTTP server on 127.0.0.1 for tests (cpp-httplib): answers every GET with the answer set for
// its path (404 with an empty body otherwise) and counts the requests. Stops when destroyed.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quen::testing {

class LocalHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  LocalHttpServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      ++requests_;
      Answer answer{404, ""};
      {
        std::lock_guard lock(mutex_);
        if (auto it = answers_.find(request.path); it != answers_.end()) answer = it->second;
      }
      response.status = answer.status;
      response.set_content(answer.body, "application/octet-stream");
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the server runs: a server stopped before would never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~LocalHttpServer() {
    server_.stop();
    thread_.join();
  }

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

}  // namespace quen::testing
