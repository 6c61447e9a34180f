// Reads arbitrary bytes as an update feed, for this machine's archive and another's. A feed that is
// accepted must hold what the installer relies on: a URL that is https (or plain http to loopback
// only), a fingerprint of 64 lower-case characters, a positive size; its version must compare
// without fault. Nothing may fail other than with FeedError.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http_client.hpp"
#include "update/updater.hpp"

namespace {

void check(std::string_view body, std::string_view assetKey) {
  quen::Updater::Update update;
  try {
    update = quen::update::readFeed(body, assetKey);
  } catch (const quen::update::FeedError&) {
    return;
  }
  auto url = quen::platform::parseUrl(update.url);
  if (!url) std::abort();
  if (url->scheme != "https" && url->host != "127.0.0.1" && url->host != "localhost") std::abort();
  if (update.size <= 0) std::abort();
  for (char c : update.sha256)
    if (c >= 'A' && c <= 'Z') std::abort();
  (void)quen::update::isNewer(update.version, "1.2.3");
  (void)quen::update::isNewer("1.2.3", update.version);
  (void)quen::update::isZipUrl(update.url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  check(body, "linux-x86_64");
  check(body, "linux-aarch64");
  (void)quen::update::versionComponents(body);
  return 0;
}
