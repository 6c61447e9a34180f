#pragma once
// The panel with sample phones, as the README's screenshots and the screen-reader test show it:
// Ada's iPhone backing up, Ben's iPhone paired but not yet seen, one activity line, up to date.
#include "ui_support.hpp"

namespace quen::testing {

struct SamplePanel : UiFixture {
  // `phones` false: nobody paired yet (the invitation to pair).
  void fill(bool pairing, bool phones = true) {
    auto ada = makePhone("0123456789abcdef", "Ada's iPhone");
    ada.lastSeen = clock - 30;
    ada.files = 1234;
    LinkPhoneInfo info;
    info.system = "iOS 17.5";
    info.app = "2.1";
    info.photos = 12480;
    info.videos = 356;
    info.backedUp = 11020;
    info.total = 12836;
    info.lastBackup = clock - 3 * 3600;
    info.storageTotal = 128'000'000'000;
    info.storageFree = 23'400'000'000;
    ada.info = info;
    auto ben = makePhone("fedcba9876543210", "Ben's iPhone");
    if (phones)
      temp.write("data/QUEN Home/phones.json", std::string(asText(json::encode(std::vector<LinkPairedPhone>{ada, ben}))));
    startModel();
    waitFor([&] { return model->status() != "Starting\u2026"; });
    // Phones see this computer: the visibility check finds its own advertisement (without it the
    // warning would come up after the check's time, in the middle of whatever is looked at).
    if (waitFor([&] { return dnsSd->browses() > 0; }))
      dnsSd->last().onFound({"Study", "_quenhome._tcp", {{"id", model->homeId()}, {"v", "1"}}});
    model->setFolder(home() / "Pictures" / "Pomsy Backup");
    model->logActivity(phones ? "Paired with Ben's iPhone" : "Pomsy Ferrow started");
    if (phones) {
      model->handleEvent(LinkReceiver::Connected{"Ada's iPhone"});
      auto running = info;
      running.run = LinkBackupRun{418, 1402, 2'840'000'000, 6'120'000'000, std::nullopt};
      model->handleEvent(LinkReceiver::Info{ada.id, running});
    }
    UpdaterTestPeer::change(model->updater(), Updater::State::upToDate(clock));
    waitFor([&] { return model->update().kind == Updater::State::Kind::upToDate; });
    if (pairing) model->showPairing();
  }
};

}  // namespace quen::testing
