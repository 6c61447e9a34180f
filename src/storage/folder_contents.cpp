#include "storage/folder_contents.hpp"

#include "storage/file_ops.hpp"

namespace quen {

std::vector<std::filesystem::path> FolderContents::filesOfSize(std::int64_t size, const std::filesystem::path& folder) {
  std::lock_guard hold(lock_);
  // The first lookup walks the whole folder with the lock held, so that a copy of the writer on
  // another thread waits for the finished index instead of walking again.
  if (!bySize_) bySize_ = scanBySize(folder);
  auto it = bySize_->find(size);
  if (it == bySize_->end()) return {};
  return it->second;
}

void FolderContents::add(const std::filesystem::path& file, std::int64_t size, std::string sha256) {
  std::lock_guard hold(lock_);
  if (bySize_) (*bySize_)[size].push_back(file);
  hashes_[file.string()] = std::move(sha256);
}

std::optional<std::string> FolderContents::cachedHash(const std::filesystem::path& file) {
  std::lock_guard hold(lock_);
  auto it = hashes_.find(file.string());
  if (it == hashes_.end()) return std::nullopt;
  return it->second;
}

void FolderContents::storeHash(const std::filesystem::path& file, std::string sha256) {
  std::lock_guard hold(lock_);
  hashes_[file.string()] = std::move(sha256);
}

FolderContents::SizeIndex FolderContents::scanBySize(const std::filesystem::path& folder) {
  SizeIndex index;
  storage::walkFiles(folder, [&](const std::filesystem::path& path, const std::string&, const struct stat& st) {
    if (st.st_size > 0) index[static_cast<std::int64_t>(st.st_size)].push_back(path);
  });
  return index;
}

}  // namespace quen
