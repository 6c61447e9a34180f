// Renders the home panel offscreen with sample phones into a PNG: the README's screenshots come
// from here. Usage: render_panel OUT.png [--dark] [--pairing] [--height N]
#include <QApplication>
#include <QQuickStyle>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sample_phones.hpp"
#include "ui/window_main.hpp"

namespace quen {
namespace {

struct Sample : testing::SamplePanel {};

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
  quen::ui::useSoftwareRendering();  // drawn as the app draws it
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
