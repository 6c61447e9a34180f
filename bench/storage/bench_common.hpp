/*
 * Times callables on a monotonic clock, singly or as the median of repeated runs, and ties a
 * scratch folder's life to the object that owns it.
 */
#pragma once
// Small pieces shared by the storage benchmarks: a temporary folder, a clock, a shell command.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pomsy-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has replaced the X's in the buffer, so only now is this the real folder name.
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

template <class F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of several timed runs.
template <class F>
double median(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds(f));
  std::sort(times.begin(), times.end());
  // Four runs give index 2, the upper middle value; runs must be at least 1.
  return times[times.size() / 2];
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace bench
