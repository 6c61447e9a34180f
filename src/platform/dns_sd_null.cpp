/*
 * Satisfies the DnsSd interface without touching a network: advertising and browsing ignore their
 * arguments and return empty, non-null handles.
 */
#include "platform/dns_sd.hpp"

namespace quen::platform {

namespace {

class NullAdvertisement final : public Advertisement {};
class NullBrowse final : public Browse {};

class NullDnsSd final : public DnsSd {
 public:
  std::unique_ptr<Advertisement> advertise(std::string, std::string, std::uint16_t, TxtRecord) override {
    return std::make_unique<NullAdvertisement>();
  }
  // Both callbacks are destroyed uncalled, so a caller sees neither a found service nor an error.
  std::unique_ptr<Browse> browse(std::string, std::function<void(const FoundService&)>,
                                 std::function<void(const std::string&)>) override {
    return std::make_unique<NullBrowse>();
  }
};

}  // namespace

std::shared_ptr<DnsSd> makeNullDnsSd() { return std::make_shared<NullDnsSd>(); }

}  // namespace quen::platform
