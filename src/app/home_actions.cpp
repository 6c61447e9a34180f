// The user's actions on the home model: showing the backups, pairing a phone and removing one.
#include <algorithm>
#include <system_error>

#include "app/home_model.hpp"
#include "platform/platform_error.hpp"
#include "storage/backup_writer.hpp"
#include "texts.hpp"

namespace quen {

namespace {
// The pairing code's wait is checked against the wall clock at least this often, so that time the
// computer spent asleep counts too (the main loop's timers pause while it sleeps).
constexpr double pairingCheckInterval = 30;
}  // namespace

void HomeModel::openFolder() {
  auto target = deviceRoot(folder_);
  std::error_code error;
  if (!std::filesystem::exists(target, error)) target = folder_;
  try {
    env_.opener->openFolder(target);
  } catch (const platform::OpenError&) {
    // No file manager to show it in.
  }
}

void HomeModel::showPairing() {
  auto port = receiver_->port().value_or(LinkReceiver::defaultPort);
  if (port == 0) port = LinkReceiver::defaultPort;
  std::vector<std::string> addresses;
  for (const auto& address : localAddresses()) addresses.push_back(address + ":" + std::to_string(port));
  auto code = receiver_->beginPairing(std::move(addresses));
  pairingCode_ = code;
  changed(Field::pairingCode);
  schedulePairingExpiry(code, env_.now() + LinkReceiver::pairingWindowSeconds);
}

void HomeModel::schedulePairingExpiry(const LinkPairingCode& code, double deadline) {
  double remaining = deadline - env_.now();
  if (remaining <= 0) {
    // Only this code goes: a newer one, or one already cleared, is left alone.
    if (pairingCode_ == code) cancelPairing();
    return;
  }
  env_.mainLoop->runAfter(std::min(remaining, pairingCheckInterval),
                          whileAlive([code, deadline](HomeModel& model) { model.schedulePairingExpiry(code, deadline); }));
}

void HomeModel::cancelPairing() {
  receiver_->endPairing();
  if (pairingCode_) {
    pairingCode_.reset();
    changed(Field::pairingCode);
  }
}

void HomeModel::unpair(LinkPairedPhone phone) {
  std::erase_if(phones_, [&](const auto& p) { return p.id == phone.id; });
  changed(Field::phones);
  savePhones();
  receiver_->disconnect(phone.id);
  logActivity(std::string(texts::activityRemoved) + phone.name + std::string(texts::activityRemovedEnd));
}

std::vector<std::string> HomeModel::localAddresses() const { return env_.localAddresses(); }

}  // namespace quen
