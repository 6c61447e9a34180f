// The home panel in its window, rendered without a display: what shows under which condition, the
// texts it takes from the model, and what its controls do to the model.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QColor>
#include <QFileDialog>
#include <QLabel>
#include <QTimer>
#include <QFontMetricsF>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QMenu>
#include <QSystemTrayIcon>
#include <fstream>
#include <map>

#include "app/display_texts.hpp"
#include "texts.hpp"
#include "support/child_process.hpp"
#include "support/private_session_bus.hpp"
#include "ui_support.hpp"

namespace quen {
namespace {

using testing::makePhone;
namespace t = texts::ui;

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

class PanelTest : public ::testing::Test, protected testing::UiFixture {
 protected:
  void writePhones(const std::vector<LinkPairedPhone>& phones) {
    temp.write("data/QUEN Home/phones.json", std::string(asText(json::encode(phones))));
  }
  void addActivity(int lines) {
    for (int i = 1; i <= lines; ++i) model->logActivity("line " + std::to_string(i));
    settle();
  }
  QColor colorOf(const char* name) { return find(name)->property("color").value<QColor>(); }
};

TEST_F(PanelTest, WindowTitleAndSize) {
  open();
  EXPECT_EQ(window().title(), "Pomsy Ferrow");
  EXPECT_EQ(window().width(), 440);
  EXPECT_GE(window().height(), 420);
  EXPECT_LE(window().height(), 900);
  EXPECT_EQ(window().minimumWidth(), 440);
  EXPECT_EQ(window().maximumWidth(), 440);
  EXPECT_EQ(window().minimumHeight(), 420);
  EXPECT_EQ(window().maximumHeight(), 900);
}

TEST_F(PanelTest, PairingCodeHidesPhonesActivityAndPairAnother) {
  writePhones({makePhone("0123456789abcdef", "Ada's iPhone")});
  startModel();
  open();
  addActivity(3);
  ASSERT_EQ(model->phones().size(), 1u);
  ASSERT_TRUE(shown("phoneList"));
  EXPECT_TRUE(shown("pairAnother"));
  EXPECT_TRUE(shown("activitySection"));
  EXPECT_EQ(colorOf("statusSymbol"), app->palette().inkSoft());

  click("pairAnother");
  ASSERT_TRUE(model->pairingCode());
  EXPECT_TRUE(shown("pairingCard"));
  EXPECT_FALSE(shown("phoneList"));
  EXPECT_FALSE(shown("pairAnother"));
  EXPECT_FALSE(shown("activitySection"));
  EXPECT_FALSE(shown("emptyCard"));
  // Green while a code is shown, though nothing is received.
  EXPECT_FALSE(model->receiving());
  EXPECT_EQ(colorOf("statusSymbol"), app->palette().green());

  // Cancel takes the card away at once and brings back the list and the activity.
  click("cancelPairing");
  EXPECT_FALSE(model->pairingCode());
  EXPECT_FALSE(shown("pairingCard"));
  EXPECT_TRUE(shown("phoneList"));
  EXPECT_TRUE(shown("activitySection"));
}

TEST_F(PanelTest, NoPhonesShowsTheInvitationAndNoPairAnother) {
  open();
  EXPECT_TRUE(shown("emptyCard"));
  EXPECT_FALSE(shown("pairAnother"));
  EXPECT_FALSE(shown("phoneList"));
  click("pairAnIPhone");
  EXPECT_TRUE(model->pairingCode());
  EXPECT_FALSE(shown("emptyCard"));
}

TEST_F(PanelTest, ActivityShowsTheFiveNewestLines) {
  open();
  EXPECT_FALSE(shown("activitySection"));  // none: no section, no title
  addActivity(12);
  ASSERT_TRUE(shown("activitySection"));
  auto lines = findAll("activityLine");
  ASSERT_EQ(lines.size(), 5);
  // Newest first, with the time of day before each.
  EXPECT_EQ(text(lines[0]), "09:41  line 12");
  EXPECT_EQ(text(lines[4]), "09:41  line 8");
}

// A long message wraps beside its time (never under it) and ends in an ellipsis on its second line.
TEST_F(PanelTest, ActivityMessagesWrapBesideTheirTimes) {
  open();
  model->logActivity("Ada's iPhone: a very long activity line that goes on and on, wrapping over more than "
                     "two lines of the card so that its end has to be left out with an ellipsis");
  settle();
  auto* line = find("activityLine");
  auto* time = line->findChild<QQuickItem*>("activityTime");
  auto* message = line->findChild<QQuickItem*>("activityMessage");
  EXPECT_EQ(text(time), "09:41");
  EXPECT_GT(message->x(), time->x() + time->width());
  EXPECT_EQ(message->property("lineCount").toInt(), 2);
  EXPECT_TRUE(message->property("truncated").toBool());
  EXPECT_EQ(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Name), text(line));
}

TEST_F(PanelTest, FolderShowsTheHomeFolderAsTilde) {
  open();
  model->setFolder(home());
  settle();
  EXPECT_EQ(text("folderPath"), "~");
  model->setFolder("/srv/backups/pomsy");
  settle();
  EXPECT_EQ(text("folderPath"), "/srv/backups/pomsy");
}

// A path longer than its place keeps its start and its last folders ("/srv/…/Pomsy Backup 2024"),
// never only a few letters of each end; the whole path is in the pointer help and read by a screen
// reader.
TEST_F(PanelTest, LongFolderPathKeepsItsLastFolders) {
  open();
  auto* path = find("folderPath");
  struct Case {
    std::string folder;
    QString shownEnd;  // "": the last folder alone does not fit either
  };
  for (const Case& c : {Case{"/srv/backups/family/photos/all of them/Pomsy Backup 2024", "/Pomsy Backup 2024"},
                        Case{"/srv/b/Pomsy Backup", "/Pomsy Backup"},
                        Case{(home() / "Pictures" / "Family" / "Pomsy Backup").string(), "/Pomsy Backup"},
                        Case{"/media/ada/USB/" + std::string(60, 'x'), ""}}) {
    SCOPED_TRACE(c.folder);
    model->setFolder(c.folder);
    settle();
    auto shown = text(path);
    auto full = path->property("path").toString();
    if (QFontMetricsF(path->property("font").value<QFont>()).horizontalAdvance(full) <= path->width()) {
      EXPECT_EQ(shown, full);
      continue;
    }
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(c.shownEnd)) << shown.toStdString();
    EXPECT_FALSE(path->property("truncated").toBool() && c.shownEnd != "") << shown.toStdString();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(path)->text(QAccessible::Name), full);
    auto* tip = path->findChild<QObject*>("folderTip");
    ASSERT_TRUE(tip);
    EXPECT_EQ(tip->property("text").toString(), full);
  }
}

// A subtitle longer than the card wraps instead of losing "seen …"; a long name takes a second
// line. The unpair help is drawn in the panel's colours and below its button.
TEST_F(PanelTest, PhoneCardShowsItsWholeSubtitleAndHelpBelowTheButton) {
  auto phone = makePhone("0123456789abcdef", "Ada Lovelace's iPhone 15 Pro Max with a very long name indeed");
  phone.lastSeen = clock - 120;
  LinkPhoneInfo info;
  info.system = "iOS 17.5.1";
  info.app = "1.0 (quen-phone)";
  phone.info = info;
  writePhones({phone});
  startModel();
  open(true);
  auto* subtitle = find("phoneSubtitle");
  EXPECT_TRUE(text(subtitle).endsWith("seen 2 min ago"));
  EXPECT_FALSE(subtitle->property("truncated").toBool());
  EXPECT_GE(subtitle->property("lineCount").toInt(), 2);
  EXPECT_EQ(find("phoneName")->property("lineCount").toInt(), 2);

  auto* button = find("unpairButton");
  auto* tip = button->findChild<QObject*>("unpairTip");
  ASSERT_TRUE(tip);
  tip->setProperty("delay", 0);
  tip->setProperty("visible", true);
  settle();
  auto* background = tip->property("background").value<QQuickItem*>();
  ASSERT_TRUE(background);
  EXPECT_EQ(background->property("color").value<QColor>(), app->palette().card());  // dark, not white
  auto* tipItem = background->parentItem();
  EXPECT_GE(tipItem->mapToScene(QPointF(0, 0)).y(), button->mapToScene(QPointF(0, button->height())).y());
}

// Half-point sizes stay half points; the countdown's digits all take the same width.
TEST_F(PanelTest, HalfPointSizesAndDigitsOfEqualWidth) {
  open();
  auto pixels = [&](QQuickItem* item) {
    auto font = item->property("font").value<QFont>();
    return font.pointSizeF() * window().screen()->logicalDotsPerInch() / 72.0;
  };
  QQuickItem* sectionTitle = nullptr;
  for (auto* item : findAll("")) 
    if (item->property("text").toString() == "PREFERENCES") sectionTitle = item;
  ASSERT_TRUE(sectionTitle);
  EXPECT_NEAR(pixels(sectionTitle), 11.5, 0.01);

  model->showPairing();
  settle();
  auto* countdown = find("countdown");
  double at1000 = countdown->width();
  clock += 1;  // 09:59
  app->bridge().tick();
  settle();
  EXPECT_EQ(text(countdown), "Single-use code · expires in 09:59");
  EXPECT_DOUBLE_EQ(countdown->width(), at1000);
  clock += 8 * 60 + 48;  // 01:11
  app->bridge().tick();
  settle();
  EXPECT_EQ(text(countdown), "Single-use code · expires in 01:11");
  EXPECT_DOUBLE_EQ(countdown->width(), at1000);
}

// At 440 the title has a row of its own and the pills share the next, so the header takes two
// lines whatever the update pill says and stays still when it goes; the update offer's texts take
// the banner's width and do not move when "What's new" turns into "Hide"; the window is as high as
// its content, with no empty canvas under the footer.
TEST_F(PanelTest, HeaderBannerAndWindowKeepTheirLayout) {
  using S = Updater::State;
  open();
  auto* status = find("status");
  auto statusY = [&] { return status->mapToScene(QPointF(0, 0)).y(); };
  auto set = [&](S state) {
    UpdaterTestPeer::change(model->updater(), std::move(state));
    waitFor([&] { return model->update() == model->updater().state(); });
    settle();
  };
  ASSERT_TRUE(shown("checkForUpdates"));
  double withCheckButton = statusY();
  auto* pills = find("pillRow");
  EXPECT_EQ(pills->height(), find("versionPill")->height());
  Updater::Update offer{"2.0", 20, "Faster backups.", "https://example.invalid/a.zip", "ab", 10, ""};
  set(S::failed("The download failed.", offer));  // no update pill
  EXPECT_FALSE(shown("updatePill"));
  EXPECT_EQ(statusY(), withCheckButton);

  set(S::available(offer));
  auto* texts = find("offerTexts");
  ASSERT_TRUE(texts && texts->isVisible());
  EXPECT_GE(texts->width(), 300);
  double height = texts->height();
  EXPECT_LE(height, 50);  // the title and "Takes a moment…" on a line each
  click("notesButton");
  EXPECT_EQ(text("notesButton"), "Hide");
  EXPECT_EQ(texts->height(), height);

  set(S::upToDate(clock));
  auto* panel = find("homePanel");
  EXPECT_EQ(window().height(), std::max(420, static_cast<int>(panel->implicitHeight())));
  EXPECT_LT(window().height(), 760);
}

TEST_F(PanelTest, NoVersionNoVersionPill) {
  open();
  EXPECT_TRUE(shown("versionPill"));
  EXPECT_TRUE(shown("updatePill"));
  app.reset();
  model.reset();
  version = "";
  open();
  EXPECT_FALSE(shown("versionPill"));
  EXPECT_TRUE(shown("updatePill"));
}

TEST_F(PanelTest, UpdatePillAndBannerFollowTheUpdaterState) {
  using S = Updater::State;
  open();
  Updater::Update offer{"2.0", 20, "Faster backups.", "https://example.invalid/a.zip", "ab", 10, ""};
  auto set = [&](S state) {
    UpdaterTestPeer::change(model->updater(), std::move(state));
    waitFor([&] { return model->update() == model->updater().state(); });
    settle();
  };
  EXPECT_TRUE(shown("checkForUpdates"));
  EXPECT_FALSE(shown("updateBanner"));

  set(S::available(offer));
  EXPECT_FALSE(shown("checkForUpdates"));
  EXPECT_EQ(app->bridge().updatePillText(), "2.0 available");
  ASSERT_TRUE(shown("updateOffer"));
  EXPECT_FALSE(shown("notes"));
  EXPECT_EQ(text("notesButton"), "What's new");
  click("notesButton");
  EXPECT_TRUE(shown("notes"));
  EXPECT_EQ(text("notesButton"), "Hide");

  set(S::downloading(offer, 0.5));
  EXPECT_TRUE(shown("downloadBar"));
  EXPECT_FALSE(shown("installIndicator"));
  set(S::installing(offer));
  EXPECT_FALSE(shown("downloadBar"));
  EXPECT_TRUE(shown("installIndicator"));

  // A failed install: no pill, the box with "Try again".
  set(S::failed("The download failed.", offer));
  EXPECT_FALSE(shown("updatePill"));
  EXPECT_TRUE(shown("updateFailedInstall"));
  // A failed check: only its text, and the check button again.
  set(S::failed("Couldn't reach the update site."));
  EXPECT_TRUE(shown("checkForUpdates"));
  EXPECT_FALSE(shown("updateFailedInstall"));
  EXPECT_TRUE(shown("updateFailedCheck"));
  set(S::upToDate(clock));
  EXPECT_FALSE(shown("updateBanner"));
  EXPECT_EQ(app->bridge().updatePillText(), "Up to date");
}

// Only a copy that can replace itself (a bundle) offers "Update" and "Try again"; the package
// manager's copy says who updates it instead, and its actions install nothing.
TEST_F(PanelTest, OnlyASelfUpdatingCopyOffersToInstall) {
  using S = Updater::State;
  Updater::Update offer{"2.0", 20, "Faster backups.", "https://example.invalid/a.zip", "ab", 10, ""};
  for (bool bundle : {true, false}) {
    SCOPED_TRACE(bundle ? "bundle" : "package");
    app.reset();
    auto env = uiEnvironment();
    env.install = update::RunningInstall{temp / "app", bundle};
    model = std::make_unique<HomeModel>(env);
    open();
    int installs = 0;
    app->bridge().installUpdate = [&](const Updater::Update&) { ++installs; };
    auto set = [&](S state) {
      UpdaterTestPeer::change(model->updater(), std::move(state));
      waitFor([&] { return model->update() == model->updater().state(); });
      settle();
    };
    set(S::available(offer));
    ASSERT_TRUE(shown("updateOffer"));
    EXPECT_EQ(shown("updateButton"), bundle);
    EXPECT_EQ(text("offerHint"), bundle ? q(t::updateTakesAMoment) : q(texts::updatePackagedHint));
    app->bridge().install();
    EXPECT_EQ(installs, bundle ? 1 : 0);
    set(S::failed("The download failed.", offer));
    EXPECT_TRUE(shown("updateFailedInstall"));
    EXPECT_EQ(shown("tryAgainButton"), bundle);
    EXPECT_FALSE(shown("updateRestart"));
  }
}

TEST_F(PanelTest, HiddenBannerByResultAndCheckAgain) {
  open();
  EXPECT_FALSE(shown("hiddenBanner"));
  model->runVisibilityCheck(false);
  ASSERT_TRUE(waitFor([&] { return dnsSd->browses() > 0; }));
  dnsSd->last().onUnreachable("no daemon");
  ASSERT_TRUE(waitFor([&] { return model->hidden().has_value(); }));
  settle();
  EXPECT_TRUE(shown("hiddenBanner"));
  EXPECT_EQ(text("hiddenExplanation"), q(texts::hiddenBlocked));
  EXPECT_FALSE(shown("recheckAnswer"));
  int browses = dnsSd->browses();
  click("checkAgain");
  EXPECT_FALSE(shown("hiddenBanner"));
  EXPECT_EQ(dnsSd->browses(), browses + 1);
  // Still the same: the banner comes back and says that it checked.
  dnsSd->last().onUnreachable("no daemon");
  ASSERT_TRUE(waitFor([&] { return model->hidden().has_value(); }));
  settle();
  EXPECT_TRUE(shown("hiddenBanner"));
  ASSERT_TRUE(shown("recheckAnswer"));
  EXPECT_TRUE(text("recheckAnswer").startsWith("Checked again at "));
  EXPECT_TRUE(text("recheckAnswer").endsWith(q(texts::hiddenStillBlocked)));
}

TEST_F(PanelTest, StayAwakeRowTogglesFromAnywhereOnTheRow) {
  open();
  ASSERT_TRUE(model->stayAwake());
  auto* row = find("stayAwakeRow");
  auto* detail = row->findChild<QQuickItem*>("detail");
  EXPECT_EQ(text(detail), q(display::stayAwakeDetail(true, true, false)));
  // Pressing on the detail text, far from the box.
  click(detail, QPointF(detail->width() - 10, detail->height() / 2));
  EXPECT_FALSE(model->stayAwake());
  EXPECT_EQ(text(detail), q(t::stayAwakeOff));
  EXPECT_EQ(settings->value(platform::settingKeys::stayAwake), std::optional<platform::SettingValue>(false));

  // The login row has no detail and is as tall as its title row.
  auto* login = find("loginRow");
  EXPECT_FALSE(login->findChild<QQuickItem*>("detail")->isVisible());
  EXPECT_LT(login->height(), row->height());
  click(login);
  EXPECT_TRUE(model->launchAtLogin());
}

TEST_F(PanelTest, PairingCountdownRunsFromWhenTheCodeWasShown) {
  open();
  EXPECT_EQ(app->bridge().tickInterval(), 60000);  // nothing counts down: once a minute
  model->showPairing();
  settle();
  EXPECT_EQ(text("countdown"), "Single-use code · expires in 10:00");
  EXPECT_EQ(app->bridge().tickInterval(), 1000);
  clock += 61;
  app->bridge().tick();
  settle();
  EXPECT_EQ(text("countdown"), "Single-use code · expires in 08:59");
  clock += 1000;
  app->bridge().tick();
  settle();
  EXPECT_EQ(text("countdown"), "Single-use code · expires in 00:00");
  // A new code starts a new countdown.
  model->showPairing();
  settle();
  EXPECT_EQ(text("countdown"), "Single-use code · expires in 10:00");
  model->cancelPairing();
  settle();
  EXPECT_EQ(app->bridge().tickInterval(), 60000);
}

// The countdown ticks whole seconds after its code appeared, not on a schedule left from before.
TEST_F(PanelTest, CountdownTicksFromWhenItsCodeAppeared) {
  open();
  model->showPairing();
  settle();
  QTest::qWait(450);
  model->showPairing();  // a new code while the timer already ticks every second
  EXPECT_GT(app->bridge().untilNextTick(), 800);
}

TEST_F(PanelTest, UnpairAsksFirst) {
  writePhones({makePhone("0123456789abcdef", "Ada's iPhone")});
  startModel();
  open();
  click("unpairButton");
  auto* dialog = window().findChild<QObject*>("unpairDialog");
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
  EXPECT_EQ(dialog->property("title").toString(), "Unpair Ada's iPhone?");
  auto findIn = [&](const char* name) { return find(name); };
  click(findIn("cancelUnpair"));
  ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
  EXPECT_EQ(model->phones().size(), 1u);

  click("unpairButton");
  ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
  click(findIn("confirmUnpair"));
  EXPECT_TRUE(model->phones().empty());
  ASSERT_FALSE(model->activity().empty());
  EXPECT_NE(model->activity().front().find("Removed Ada's iPhone."), std::string::npos);
  EXPECT_TRUE(shown("emptyCard"));
}

TEST_F(PanelTest, PhoneCardWithLiveBackupAndNearlyFullStorage) {
  auto phone = makePhone("0123456789abcdef", "Ada's iPhone");
  phone.lastSeen = clock - 120;
  writePhones({phone});
  startModel();
  open();
  LinkPhoneInfo info;
  info.system = "iOS 17.5";
  info.storageTotal = 64'000'000'000;
  info.storageFree = 1'999'999'999;
  info.run = LinkBackupRun{3, 10, 420'000'000, 1'000'000'000, std::nullopt};
  model->handleEvent(LinkReceiver::Info{phone.id, info});
  settle();
  EXPECT_TRUE(shown("liveBackup"));
  EXPECT_EQ(text("liveTitle"), "Backing up · 42%");
  EXPECT_TRUE(text("liveCounts").endsWith("item 4 of 10"));
  EXPECT_FALSE(shown("liveTimeLeft"));  // no estimate in the first five seconds
  EXPECT_TRUE(text("phoneSubtitle").startsWith("iOS 17.5 · seen"));
  EXPECT_TRUE(text("storageFree").endsWith("(nearly full)"));
  EXPECT_EQ(colorOf("storageFree"), app->palette().orange());
  EXPECT_EQ(find("storageBar")->property("color").value<QColor>(), app->palette().orange());
  EXPECT_EQ(app->bridge().tickInterval(), 1000);  // the time left moves while a backup runs
}

TEST_F(PanelTest, BarsAreClamped) {
  open();
  QQmlComponent component(&app->engine());
  component.setData("import QtQuick\nItem { width: 200; height: 8\n"
                    "  property Item low: Bar { width: 200; value: -0.5; color: 'green'; track: 'grey' }\n"
                    "  property Item high: Bar { width: 200; value: 1.7; color: 'green'; track: 'grey' }\n"
                    "  property Item half: Bar { width: 200; value: 0.5; color: 'green'; track: 'grey' } }",
                    QUrl("qrc:/PomsyFerrow/BarTest.qml"));
  std::unique_ptr<QObject> root(component.create());
  ASSERT_TRUE(root) << component.errorString().toStdString();
  auto fill = [&](const char* which) {
    return root->property(which).value<QQuickItem*>()->findChild<QQuickItem*>("barFill")->width();
  };
  EXPECT_EQ(fill("low"), 0);
  EXPECT_EQ(fill("high"), 200);
  EXPECT_EQ(fill("half"), 100);
}

TEST_F(PanelTest, LightAndDarkSwitchWithoutRestart) {
  open(false);
  auto corner = [&] { return grab().pixelColor(5, 5); };
  EXPECT_EQ(corner(), QColor("#F3F5F8"));
  app->palette().setDark(true);
  EXPECT_EQ(corner(), QColor("#1C1F26"));
  EXPECT_EQ(colorOf("folderPath"), QColor("#E8EBF0"));
  app->palette().setDark(false);
  EXPECT_EQ(corner(), QColor("#F3F5F8"));
  EXPECT_EQ(colorOf("folderPath"), QColor("#1B2333"));
}

TEST_F(PanelTest, FooterSaysWhereTheAppKeepsRunning) {
  open();
  app->bridge().setTrayShown(false);
  settle();
  EXPECT_EQ(text("footer"), q(t::footerNoTray));
  app->bridge().setTrayShown(true);
  settle();
  EXPECT_EQ(text("footer"), q(t::footerTray));
}

TEST_F(PanelTest, KeyboardReachesEveryControlTopToBottom) {
  open();
  if (!takesKeys()) GTEST_SKIP() << "this display has no keyboard";
  settle();
  std::vector<std::string> order;
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(&window(), Qt::Key_Tab);
    settle();
    auto* focus = window().activeFocusItem();
    std::string name = focus ? focus->objectName().toStdString() : "";
    if (!order.empty() && name == order.front()) break;
    order.push_back(name);
  }
  std::vector<std::string> expected = {"checkForUpdates", "showFolder", "changeFolder", "pairAnIPhone",
                                       "stayAwakeRow", "loginRow", "quit"};
  EXPECT_EQ(order, expected);
  // Space on the focused row switches it.
  while (window().activeFocusItem()->objectName() != "stayAwakeRow") QTest::keyClick(&window(), Qt::Key_Tab);
  QTest::keyClick(&window(), Qt::Key_Space);
  settle();
  EXPECT_FALSE(model->stayAwake());
  QTest::keyClick(&window(), Qt::Key_Return);
  settle();
  EXPECT_TRUE(model->stayAwake());
}

// The focused control is always inside the window: Tab through a panel taller than the window
// scrolls it along; the unpair confirmation starts on "Cancel" and gives the focus back to the
// card's "Unpair"; a pairing code takes the focus to its "Cancel" and gives it back when it goes.
TEST_F(PanelTest, KeyboardFocusStaysInViewAndReturnsAfterDialogs) {
  auto ada = makePhone("0123456789abcdef", "Ada's iPhone");
  auto ben = makePhone("fedcba9876543210", "Ben's iPhone");
  writePhones({ada, ben});
  startModel();
  open();
  if (!takesKeys()) GTEST_SKIP() << "this display has no keyboard";
  window().setHeight(420);
  addActivity(5);
  auto focusName = [&] {
    auto* focus = window().activeFocusItem();
    return focus ? focus->objectName().toStdString() : std::string();
  };
  auto inView = [&] {
    auto* focus = window().activeFocusItem();
    if (!focus) return false;
    QPointF top = focus->mapToScene(QPointF(0, 0));
    return top.y() >= 0 && top.y() + focus->height() <= window().height();
  };
  for (int i = 0; i < 12 && focusName() != "quit"; ++i) {
    QTest::keyClick(&window(), Qt::Key_Tab);
    settle();
    EXPECT_TRUE(inView()) << "focus on " << focusName() << " is outside the window";
  }
  EXPECT_EQ(focusName(), "quit");

  // The second card's Unpair: the confirmation opens on Cancel; Escape brings the focus back.
  auto buttons = findAll("unpairButton");
  ASSERT_EQ(buttons.size(), 2);
  buttons[1]->forceActiveFocus(Qt::TabFocusReason);
  settle();
  EXPECT_TRUE(inView());
  QTest::keyClick(&window(), Qt::Key_Return);
  auto* dialog = window().findChild<QObject*>("unpairDialog");
  ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
  settle();
  EXPECT_EQ(focusName(), "cancelUnpair");
  QTest::keyClick(&window(), Qt::Key_Tab);
  settle();
  EXPECT_EQ(focusName(), "confirmUnpair");
  QTest::keyClick(&window(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
  settle();
  ASSERT_EQ(focusName(), "unpairButton");
  EXPECT_EQ(window().activeFocusItem(), findAll("unpairButton")[1]);
  EXPECT_EQ(model->phones().size(), 2u);

  // Pair another: the code's Cancel takes the focus; Return on it gives it back to Pair another.
  find("pairAnother")->forceActiveFocus(Qt::TabFocusReason);
  QTest::keyClick(&window(), Qt::Key_Return);
  settle();
  ASSERT_TRUE(model->pairingCode());
  EXPECT_EQ(focusName(), "cancelPairing");
  EXPECT_TRUE(inView());
  QTest::keyClick(&window(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(model->pairingCode());
  EXPECT_EQ(focusName(), "pairAnother");
}

TEST_F(PanelTest, EveryControlHasAnAccessibleName) {
  writePhones({makePhone("0123456789abcdef", "Ada's iPhone")});
  startModel();
  open();
  auto* root = QAccessible::queryAccessibleInterface(&window());
  ASSERT_TRUE(root);
  std::vector<std::string> names;
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
    auto role = node->role();
    if (role == QAccessible::Button || role == QAccessible::CheckBox) {
      auto name = node->text(QAccessible::Name).toStdString();
      EXPECT_FALSE(name.empty()) << "a control without a name";
      names.push_back(name);
    }
    for (int i = 0; i < node->childCount(); ++i)
      if (auto* child = node->child(i)) walk(child);
  };
  walk(root);
  for (const char* expected : {"Check for updates", "Show", "Change…", "Pair another", "Unpair Ada's iPhone",
                               "Stay awake for backups while plugged in", "Open at login", "Quit"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

// The preferences are check boxes with their state, the texts are named by their words (the
// screen-reader test reads the same over AT-SPI), and hidden parts are left out.
TEST_F(PanelTest, PreferencesAreCheckBoxesAndTextsAreNamed) {
  open();
  auto* root = QAccessible::queryAccessibleInterface(&window());
  ASSERT_TRUE(root);
  std::map<std::string, QAccessibleInterface*> byName;
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
    byName[node->text(QAccessible::Name).toStdString()] = node;
    for (int i = 0; i < node->childCount(); ++i)
      if (auto* child = node->child(i)) walk(child);
  };
  walk(root);
  for (auto [title, on] : {std::pair{"Stay awake for backups while plugged in", true}, {"Open at login", false}}) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(byName.count(title));
    auto* row = byName[title];
    EXPECT_EQ(row->role(), QAccessible::CheckBox);
    EXPECT_TRUE(row->state().checkable);
    EXPECT_EQ(bool(row->state().checked), on);
  }
  EXPECT_EQ(byName["Pomsy Ferrow"]->role(), QAccessible::Heading);
  for (const char* text : {"Ready. Pair your iPhone to start.", "No iPhone paired yet."})
    EXPECT_TRUE(byName.count(text)) << text;
  for (const char* hidden : {"Update", "Try again", "Cancel"}) EXPECT_FALSE(byName.count(hidden)) << hidden;
}

}  // namespace
}  // namespace quen

namespace quen {
namespace {

class ActionsTest : public ::testing::Test, protected testing::UiFixture {};

TEST_F(ActionsTest, ChangeTakesTheChosenFolderAndCancelKeepsIt) {
  open();
  auto before = model->folder();
  int asked = 0;
  using Choice = ui::HomeBridge::FolderChoice;
  std::function<void(Choice)> answer;
  app->bridge().folderChooser = [&](std::function<void(Choice)> done) {
    ++asked;
    answer = std::move(done);
  };
  click("changeFolder");
  click("changeFolder");  // while the chooser is open, no second one
  EXPECT_EQ(asked, 1);
  answer({});  // cancelled
  EXPECT_EQ(model->folder(), before);
  auto lines = model->activity().size();

  click("changeFolder");
  answer({std::nullopt, std::string(t::chooserNotLocal)});
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(model->folder(), before);
  ASSERT_EQ(model->activity().size(), lines + 1);
  EXPECT_TRUE(model->activity().front().ends_with(
      "Backup folder not changed: the folder chooser gave a folder that isn't on this computer."));

  auto chosen = temp / "elsewhere";
  click("changeFolder");
  answer({chosen, {}});
  EXPECT_EQ(model->folder(), chosen);
  EXPECT_EQ(settings->value(platform::settingKeys::folder), std::optional<platform::SettingValue>(chosen.string()));
  settle();
  EXPECT_EQ(find("folderPath")->property("path").toString().toStdString(), chosen.string());
}

// The desktop's chooser through its portal (a stand-in on a session bus of the test's own): asked
// with the chooser's title, its answer used as the app uses any chosen folder; an answer that is
// no local folder changes nothing and says why.
TEST_F(ActionsTest, ThePortalsChooserIsUsedWhereThereIsOne) {
  test::PrivateSessionBus bus;
  if (!bus.available()) GTEST_SKIP() << bus.whyNot();
  open();
  auto before = model->folder();
  auto chosen = temp / "Pomsy Backup";
  std::filesystem::create_directories(chosen);
  auto record = bus.folder() / "calls.jsonl";
  auto portalAnswering = [&](const std::string& mode, std::vector<std::string> uris = {}) {
    std::vector<std::string> argv{FAKE_PORTAL_PATH, mode, record.string()};
    argv.insert(argv.end(), uris.begin(), uris.end());
    auto portal = std::make_unique<test::Process>(argv, std::map<std::string, std::optional<std::string>>{});
    EXPECT_TRUE(portal->waitForLine("ready", 10)) << portal->output();
    return portal;
  };
  auto calls = [&] {
    std::ifstream in(record);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };

  // Any chooser of Qt's would mean the portal was not used: it is closed at once.
  QTimer noDialogs;
  bool dialogShown = false;
  QObject::connect(&noDialogs, &QTimer::timeout, [&] {
    if (auto* dialog = QApplication::activeModalWidget()) {
      dialogShown = true;
      dialog->close();
    }
  });
  noDialogs.start(50);
  auto choose = [&](const std::string& mode, std::vector<std::string> uris = {}) {
    auto portal = portalAnswering(mode, std::move(uris));
    int before = calls();
    click("changeFolder");
    EXPECT_TRUE(waitFor([&] { return calls() > before && !app->bridge().choosingFolder(); }, 10)) << mode;
  };

  choose("cancel");
  EXPECT_EQ(model->folder(), before);
  auto lines = model->activity().size();
  choose("answer", {"relative/folder"});
  ASSERT_EQ(model->activity().size(), lines + 1);
  EXPECT_TRUE(model->activity().front().ends_with(std::string(t::folderNotChanged) +
                                                  std::string(t::chooserBadAddress) + "."))
      << model->activity().front();
  EXPECT_EQ(model->folder(), before);
  choose("answer", {"file://" + chosen.string()});
  EXPECT_EQ(model->folder(), chosen);
  EXPECT_EQ(settings->value(platform::settingKeys::folder), std::optional<platform::SettingValue>(chosen.string()));
  EXPECT_FALSE(dialogShown);
  std::ifstream in(record);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find("\"title\": \"Choose the backup folder\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"directory\": true"), std::string::npos) << first;
  // The chooser belongs to the window: on X11 by the window's id; elsewhere no parent is named.
  bool x11 = QGuiApplication::platformName() == "xcb";
  EXPECT_NE(first.find(x11 ? "\"parent\": \"x11:" : "\"parent\": \"\""), std::string::npos) << first;
}

// Qt's own chooser where there is no portal: a short title, its "Look in" label kept, the message
// on a line of its own, in the panel's dark colours when the panel is dark.
TEST_F(ActionsTest, WithoutAPortalQtsChooserIsReadable) {
  test::PrivateSessionBus bus;  // a bus without a portal
  if (!bus.available()) GTEST_SKIP() << bus.whyNot();
  open(true);
  QString title, lookIn, message, base;
  bool seen = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog || seen) return;
    seen = true;
    title = dialog->windowTitle();
    lookIn = dialog->labelText(QFileDialog::LookIn);
    if (auto* label = dialog->findChild<QLabel*>("folderChooserMessage"); label && label->isVisible())
      message = label->text();
    base = dialog->palette().color(QPalette::Base).name();
    dialog->reject();
  });
  poll.start(50);
  std::optional<ui::HomeBridge::FolderChoice> answer;
  app->bridge().folderChooser([&](ui::HomeBridge::FolderChoice choice) { answer = std::move(choice); });
  ASSERT_TRUE(waitFor([&] { return answer.has_value(); }, 15));
  EXPECT_TRUE(seen);
  EXPECT_FALSE(answer->folder);
  EXPECT_EQ(answer->problem, "");
  EXPECT_EQ(title, "Choose the backup folder");
  EXPECT_NE(lookIn, q(t::chooseFolderMessage));
  EXPECT_EQ(message, q(t::chooseFolderMessage));
  EXPECT_EQ(base, app->palette().card().name());
}

TEST_F(ActionsTest, ShowOpensTheBackupsAndQuitEndsTheApp) {
  open();
  click("showFolder");
  EXPECT_EQ(opener->opened().size(), 1u);
  int quits = 0;
  app->bridge().quitApp = [&] { ++quits; };
  click("quit");
  EXPECT_EQ(quits, 1);
}

// Closing the window lets it go; showing it again builds it anew, where it was, with the same state.
TEST_F(ActionsTest, CloseAndReopen) {
  open();
  model->showPairing();
  settle();
  window().close();
  settle();
  EXPECT_FALSE(app->mainWindow());
  app->showWindow();
  settle();
  ASSERT_TRUE(app->mainWindow());
  EXPECT_TRUE(window().isVisible());
  EXPECT_EQ(window().title(), "Pomsy Ferrow");
  EXPECT_TRUE(shown("qrImage"));
}

// Where a window cannot be placed at a position of the app's choosing (Wayland) or the tray does
// not say where its icon is, a click on the tray icon brings the window instead of the pop-up.
TEST_F(ActionsTest, TrayClickWithoutAPlaceForThePopupShowsTheWindow) {
  open();
  window().close();
  settle();
  ASSERT_FALSE(app->mainWindow());
  app->trayClicked();
  settle();
  EXPECT_FALSE(app->popup());
  ASSERT_TRUE(app->mainWindow());
  EXPECT_TRUE(app->mainWindow()->isVisible());
}

// The idle tray icon stays a drive with a green tick at tray sizes: its grey body is about as high
// as it is wide (not a flat pill that reads as a minus), and the tick's green is plain to see.
TEST_F(ActionsTest, IdleTrayIconIsADriveWithATickAtTraySizes) {
  QIcon icon(":/PomsyFerrow/icons/tray-idle.svg");
  for (int size : {16, 22, 24}) {
    SCOPED_TRACE(size);
    auto image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    QRect grey;
    int green = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        QColor c = image.pixelColor(x, y);
        if (c.alpha() < 200) continue;
        if (c.green() > c.red() + 40 && c.green() > c.blue() + 20) ++green;
        else if (std::abs(c.red() - c.blue()) < 40 && c.red() > 90 && c.red() < 180) grey |= QRect(x, y, 1, 1);
      }
    EXPECT_GE(grey.height(), 0.55 * size) << "body " << grey.width() << "x" << grey.height();
    EXPECT_GE(double(grey.height()) / grey.width(), 0.8);
    EXPECT_GE(green, size * size / 8);
  }
}

TEST_F(ActionsTest, TrayIconFollowsReceiving) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "no tray host on this display";
  startModel();
  app = std::make_unique<ui::WindowApp>(*model, [this] { return clock; }, ui::WindowApp::Options{true, false});
  app->showWindow();
  settle();
  auto* tray = app->trayIcon();
  ASSERT_TRUE(tray && tray->isVisible());
  auto picture = [&] { return tray->icon().pixmap(22, 22).toImage(); };
  auto idle = picture();
  auto menu = tray->contextMenu()->actions();
  ASSERT_EQ(menu.size(), 2);
  EXPECT_EQ(menu[0]->text(), "Open Pomsy Ferrow");
  EXPECT_EQ(menu[1]->text(), "Quit");
  EXPECT_EQ(text("footer"), q(t::footerTray));
  model->handleEvent(LinkReceiver::Connected{"Ada's iPhone"});
  settle();
  ASSERT_TRUE(model->receiving());
  EXPECT_NE(picture(), idle);
  model->handleEvent(LinkReceiver::Disconnected{"Ada's iPhone"});
  settle();
  EXPECT_EQ(picture(), idle);
  // The menu's first entry brings a closed window back.
  window().close();
  settle();
  EXPECT_FALSE(app->mainWindow());
  menu[0]->trigger();
  settle();
  ASSERT_TRUE(app->mainWindow());
  EXPECT_TRUE(app->mainWindow()->isVisible());
}

}  // namespace
}  // namespace quen
