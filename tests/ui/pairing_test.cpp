// The pairing code as the window draws it: a scanner reads the payload back from the rendered
// window, and the modules stay sharp (only black and white pixels, in both appearances).
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "ui_support.hpp"

namespace quen {
namespace {

class PairingTest : public ::testing::Test, protected testing::UiFixture {};

TEST_F(PairingTest, RenderedCodeDecodesToThePayloadAndStaysSharp) {
  if (QStandardPaths::findExecutable("zbarimg").isEmpty()) GTEST_SKIP() << "zbarimg is not installed";
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    if (!model) startModel();
    open(dark);
    model->showPairing();
    settle();
    auto* qr = find("qrImage");
    ASSERT_TRUE(qr && qr->isVisible());
    EXPECT_EQ(qr->width(), 190);
    EXPECT_EQ(qr->height(), 190);
    scrollTo(qr);
    auto image = grab();
    QRectF area = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
    QRect pixels = area.toAlignedRect();
    // Nearest-neighbour scaling: nothing between black and white inside the code.
    int other = 0;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
      for (int x = pixels.left(); x <= pixels.right(); ++x) {
        auto c = image.pixel(x, y) & 0xFFFFFF;
        if (c != 0x000000 && c != 0xFFFFFF) ++other;
      }
    EXPECT_EQ(other, 0);
    // The tile around it is white in both appearances.
    auto tile = find("qrTile");
    QPointF corner = tile->mapToScene(QPointF(5, tile->height() / 2));
    EXPECT_EQ(image.pixel(corner.toPoint()) & 0xFFFFFF, 0xFFFFFFu);

    QString file = QString::fromStdString((temp / (dark ? "dark.png" : "light.png")).string());
    ASSERT_TRUE(image.save(file));
    QProcess zbar;
    // Only QR codes: the window's text and lines can happen to read as a short bar code.
    zbar.start("zbarimg", {"-q", "--raw", "-Sdisable", "-Sqrcode.enable", file});
    ASSERT_TRUE(zbar.waitForFinished(20000));
    auto decoded = QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString();
    EXPECT_EQ(decoded, pairingPayload(*model->pairingCode()));
    app.reset();
  }
}

}  // namespace
}  // namespace quen
