#pragma once
// Small helpers shared by the backup benchmarks: temporary folders, timing, child processes.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quen::bench {

// A folder for the benchmark's data, removed with everything in it when dropped. Made under
// $TMPDIR (or /var/tmp, which is on disk on most systems, unlike a RAM-backed /tmp).
class WorkFolder {
 public:
  explicit WorkFolder(const char* label) {
    const char* base = std::getenv("TMPDIR");
    std::filesystem::path root = base && *base ? base : "/var/tmp";
    std::string pattern = (root / (std::string("quen-bench-") + label + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder under " + root.string());
    path_ = pattern;
  }
  ~WorkFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double mbPerSecond(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// A value ("VmHWM", "VmRSS") of /proc/<pid>/status in KiB; -1 when it cannot be read.
inline long procStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Runs a program with its output discarded and waits for it; its exit status, or -1.
inline int runQuietly(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The receiver host (receiver_host.cpp) as a child process: its standard input stays open until
// stop(). RECEIVER_HOST=path runs another build of it (to compare two versions).
class ReceiverHost {
 public:
  ReceiverHost(const char* builtPath, const std::filesystem::path& folder) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const char* host = std::getenv("RECEIVER_HOST");
      if (!host || !*host) host = builtPath;
      ::execl(host, host, folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = ::fdopen(out[0], "r");
  }
  ~ReceiverHost() { stop(); }

  std::string readLine() {
    char buffer[4096];
    if (!std::fgets(buffer, sizeof buffer, output_)) throw std::runtime_error("the receiver host said nothing");
    std::string line = buffer;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  pid_t pid() const { return pid_; }

  // Closes its input and waits for it; true when it ended well.
  bool stop() {
    if (pid_ <= 0) return true;
    ::close(input_);
    std::fclose(output_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  std::FILE* output_ = nullptr;
};

}  // namespace quen::bench
