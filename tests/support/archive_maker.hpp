/*
 * Builds a tar or zip file on disk from a list of entry descriptions, so a test decides exactly
 * what an archive holds. The static makers of ArchiveEntry fix the kind and mode and put a file's
 * bytes or a link's target in the same field; writeArchive then turns each entry into a libarchive
 * header, followed by data for a regular file that has bytes. Entries go out in the vector's
 * order, with paths and targets passed on as given. An output file that cannot be opened throws
 * std::runtime_error.
 */
#pragma once
// Writes small archives for the update tests with libarchive: a tar (xz-compressed) or a zip of
// the entries given, including the unsafe kinds an attacker could put in one.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quen::test {

struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink, fifo };
  std::string path;
  std::string content;  // a file's bytes; a link's target
  Kind kind = Kind::file;
  int mode = 0644;

  static ArchiveEntry file(std::string path, std::string content, int mode = 0644) {
    return {std::move(path), std::move(content), Kind::file, mode};
  }
  static ArchiveEntry folder(std::string path) { return {std::move(path), "", Kind::folder, 0755}; }
  static ArchiveEntry symlink(std::string path, std::string target) {
    return {std::move(path), std::move(target), Kind::symlink, 0777};
  }
  static ArchiveEntry hardlink(std::string path, std::string target) {
    return {std::move(path), std::move(target), Kind::hardlink, 0644};
  }
  static ArchiveEntry fifo(std::string path) { return {std::move(path), "", Kind::fifo, 0644}; }
};

// A zip, or a tar compressed with xz (gzip when `fast`).
inline void writeArchive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries, bool zip,
                         bool fast = false) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (fast) archive_write_add_filter_gzip(a);
    else archive_write_add_filter_xz(a);
  }
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) {
    // Nothing else owns the writer, so it has to be freed before the throw.
    archive_write_free(a);
    throw std::runtime_error("cannot write " + file.string());
  }
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // A fixed time keeps the entries' timestamps independent of when the test runs.
    archive_entry_set_mtime(entry, 1'700'000'000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header goes out before the data, so the size must be set here and equal the bytes
        // written below.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        // A hard link is a regular-file entry with a target set; it gets no size or data of its
        // own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ArchiveEntry::Kind::file && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace quen::test
