// The fingerprint file of a device folder (.quen/fingerprints), which anyone who can write the
// backup folder can rewrite. Arbitrary bytes are read as a whole file (whose signature must not
// verify unless it is one) and as the lines after its header; what parses must be written back
// as a signed file that reads back to the same entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/folder_contents.hpp"

namespace {

const quen::FingerprintKey& key() {
  static const quen::FingerprintKey k = quen::FingerprintKey::fromBytes(quen::Bytes(quen::FingerprintKey::size, 0x5a));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quen::FolderContents;
  quen::ByteView input(data, size);
  (void)FolderContents::readFingerprintFile(input, key());

  auto entries = FolderContents::parseFingerprintLines(quen::asText(input));
  if (!entries) return 0;
  for (const auto& entry : *entries)
    if (entry.relativePath.empty() || entry.relativePath.front() == '/' || entry.sha256.size() != 64) std::abort();
  const std::string text = FolderContents::fingerprintFileText(*entries, key());
  if (FolderContents::readFingerprintFile(quen::asBytes(text), key()) != entries) std::abort();
  return 0;
}
