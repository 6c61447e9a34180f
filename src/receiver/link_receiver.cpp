#include "receiver/link_receiver.hpp"

#include <stdexcept>

#include "platform/dns_sd.hpp"

namespace quen {

struct LinkReceiver::Impl {};

std::shared_ptr<LinkReceiver> LinkReceiver::create(LinkIdentity me, std::string homeName,
                                                   std::function<std::filesystem::path()> folder,
                                                   std::function<std::vector<LinkPairedPhone>()> phones,
                                                   std::shared_ptr<platform::DnsSd> dnsSd, Options options) {
  return std::shared_ptr<LinkReceiver>(new LinkReceiver(std::move(me), std::move(homeName), std::move(folder),
                                                        std::move(phones), std::move(dnsSd), std::move(options)));
}

std::shared_ptr<LinkReceiver> LinkReceiver::create(LinkIdentity me, std::string homeName,
                                                   std::function<std::filesystem::path()> folder,
                                                   std::function<std::vector<LinkPairedPhone>()> phones,
                                                   std::shared_ptr<platform::DnsSd> dnsSd) {
  return create(std::move(me), std::move(homeName), std::move(folder), std::move(phones), std::move(dnsSd), Options{});
}

LinkReceiver::LinkReceiver(LinkIdentity me, std::string, std::function<std::filesystem::path()>,
                           std::function<std::vector<LinkPairedPhone>()>, std::shared_ptr<platform::DnsSd>, Options)
    : homeId_(me.id()), impl_(std::make_unique<Impl>()) {}

LinkReceiver::~LinkReceiver() { shutdown(); }

void LinkReceiver::start(std::optional<std::uint16_t>) { throw std::logic_error("not yet"); }
std::optional<std::uint16_t> LinkReceiver::port() const { return std::nullopt; }
LinkPairingCode LinkReceiver::beginPairing(std::vector<std::string>) { throw std::logic_error("not yet"); }
void LinkReceiver::endPairing() {}
void LinkReceiver::disconnect(const std::string&) {}
void LinkReceiver::trackLink(const std::string&, const std::shared_ptr<SecureLink>&, bool) {}
void LinkReceiver::shutdown() {}

}  // namespace quen
