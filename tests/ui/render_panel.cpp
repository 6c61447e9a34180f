// Renders the home panel offscreen with sample phones into a PNG: the README's screenshots come
// from here. Usage: render_panel OUT.png [--dark] [--pairing] [--height N]
#include <QApplication>
#include <QQuickStyle>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ui_support.hpp"

namespace quen {
namespace {

struct Sample : testing::UiFixture {
  void fill(bool pairing) {
    auto ada = testing::makePhone("0123456789abcdef", "Ada's iPhone");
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
    auto ben = testing::makePhone("fedcba9876543210", "Ben's iPhone");
    temp.write("data/QUEN Home/phones.json", std::string(asText(json::encode(std::vector<LinkPairedPhone>{ada, ben}))));
    startModel();
    waitFor([&] { return model->status() != "Starting\u2026"; });
    model->setFolder(home() / "Pictures" / "Pomsy Backup");
    model->logActivity("Paired with Ben's iPhone");
    model->handleEvent(LinkReceiver::Connected{"Ada's iPhone"});
    auto running = info;
    running.run = LinkBackupRun{418, 1402, 2'840'000'000, 6'120'000'000, std::nullopt};
    model->handleEvent(LinkReceiver::Info{ada.id, running});
    UpdaterTestPeer::change(model->updater(), Updater::State::upToDate(clock));
    waitFor([&] { return model->update().kind == Updater::State::Kind::upToDate; });
    if (pairing) model->showPairing();
  }
};

}  // namespace
}  // namespace quen

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: render_panel OUT.png [--dark] [--pairing] [--height N]\n";
    return 2;
  }
  bool dark = false, pairing = false;
  int height = 0;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dark") dark = true;
    else if (arg == "--pairing") pairing = true;
    else if (arg == "--height" && i + 1 < argc) height = std::atoi(argv[++i]);
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QQuickStyle::setStyle("Basic");
  QApplication app(argc, argv);
  int status = 0;
  {
    quen::Sample sample;
    sample.fill(pairing);
    sample.open(dark);
    if (height > 0) sample.window().setHeight(height);
    sample.settle();
    // Twelve seconds into the backup, with more bytes in: the time-left estimate appears.
    if (!pairing) {
      sample.clock += 12;
      auto info = sample.model->phones().front().info.value_or(quen::LinkPhoneInfo{});
      info.run = quen::LinkBackupRun{431, 1402, 2'990'000'000, 6'120'000'000, std::nullopt};
      sample.model->handleEvent(quen::LinkReceiver::Info{sample.model->phones().front().id, info});
      sample.app->bridge().tick();
    }
    auto image = sample.grab();
    if (!image.save(QString::fromLocal8Bit(argv[1]))) status = 1;
    if (pairing) std::cout << quen::pairingPayload(*sample.model->pairingCode()) << "\n";
  }
  return status;
}
