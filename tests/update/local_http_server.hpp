#pragma once
// An HTTP server on 127.0.0.1 for tests (cpp-httplib): answers every GET with the answer set for
// its path (404 with an empty body otherwise) and counts the requests. Stops when destroyed.
// Given a certificate and key (PEM files) it speaks https instead. A path can also be given an
// endless body, which counts the bytes that were sent.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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

  LocalHttpServer() : LocalHttpServer(std::make_unique<httplib::Server>(), "http") {}
  LocalHttpServer(const std::string& certificateFile, const std::string& keyFile)
      : LocalHttpServer(std::make_unique<httplib::SSLServer>(certificateFile.c_str(), keyFile.c_str()), "https") {}

  ~LocalHttpServer() {
    server_->stop();
    thread_.join();
  }

  // `path` answers 200 with a body of `bytes` zero bytes, sent in pieces without announcing a size.
  void setEndless(const std::string& path, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    endless_[path] = bytes;
  }
  std::int64_t sent() const { return sent_; }

  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  LocalHttpServer(std::unique_ptr<httplib::Server> server, std::string scheme)
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      ++requests_;
      Answer answer{404, ""};
      std::int64_t endless = -1;
      {
        std::lock_guard lock(mutex_);
        if (auto it = answers_.find(request.path); it != answers_.end()) answer = it->second;
        if (auto it = endless_.find(request.path); it != endless_.end()) endless = it->second;
      }
      if (endless >= 0) {
        response.status = 200;
        response.set_chunked_content_provider("application/octet-stream",
                                              [this, endless](size_t offset, httplib::DataSink& sink) {
                                                if (static_cast<std::int64_t>(offset) >= endless) {
                                                  sink.done();
                                                  return true;
                                                }
                                                std::string piece(64 * 1024, '\0');
                                                if (!sink.write(piece.data(), piece.size())) return false;
                                                sent_ += static_cast<std::int64_t>(piece.size());
                                                return true;
                                              });
        return;
      }
      response.status = answer.status;
      response.set_content(answer.body, "application/octet-stream");
    });
    port_ = static_cast<std::uint16_t>(server_->bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing until the server runs: a server stopped before would never end.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::map<std::string, std::int64_t> endless_;
  std::atomic<std::int64_t> sent_{0};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

}  // namespace quen::testing
