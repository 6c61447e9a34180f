/*
 * Builds small imitations of the kernel's power supply tree and checks the two answers drawn from
 * them: whether the machine is a laptop and whether it runs on mains power. Each case lists
 * folders with their attribute files, which the test writes out before a SysfsPowerSource reads
 * them. The last test puts a counting fake behind the cache.
 */
#include "platform/power.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <map>

#include "temp_folder.hpp"

namespace quen::platform {
namespace {

// One supply folder: its attribute files.
using Supply = std::map<std::string, std::string>;

struct PowerCase {
  const char* name;
  std::map<std::string, Supply> supplies;
  bool laptop;
  bool onAC;
};
// Short test names in listings.
void PrintTo(const PowerCase& c, std::ostream* out) { *out << c.name; }

class PowerSupplies : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerSupplies, GiveTheLaptopAndACFacts) {
  const auto& c = GetParam();
  testing::TempFolder root;
  // Each attribute becomes a file of its own, ending in a line break as in sysfs, so the reader
  // has to strip that before comparing.
  for (const auto& [folder, attributes] : c.supplies)
    for (const auto& [attribute, value] : attributes) root.write(folder + "/" + attribute, value + "\n");
  SysfsPowerSource source(root.path());
  EXPECT_EQ(source.hasInternalBattery(), c.laptop);
  EXPECT_EQ(source.isOnACPower(), c.onAC);
}

const Supply adapterOnline{{"type", "Mains"}, {"online", "1"}};
const Supply adapterOffline{{"type", "Mains"}, {"online", "0"}};

// An online adapter or USB source means mains power. If the adapters are all offline, even a full
// battery counts as running on battery; with no adapter listed, the battery's status decides, so
// Discharging gives false and Full gives true. A battery of scope Device belongs to a peripheral
// and affects neither answer. A UPS does not make a laptop, but its being offline and discharging
// does mean no mains power. An entry without a type is ignored.
INSTANTIATE_TEST_SUITE_P(
    Machines, PowerSupplies,
    ::testing::Values(
        PowerCase{"laptopPluggedIn",
                  {{"BAT0", {{"type", "Battery"}, {"scope", "System"}, {"status", "Charging"}}}, {"AC", adapterOnline}},
                  true, true},
        PowerCase{"laptopOnBattery",
                  {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}, {"AC", adapterOffline}}, true, false},
        PowerCase{"batteryDischargingWithoutAdapterEntry", {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}}}},
                  true, false},
        PowerCase{"fullBatteryAdapterOffline", {{"BAT0", {{"type", "Battery"}, {"status", "Full"}}}, {"AC", adapterOffline}},
                  true, false},
        PowerCase{"fullBatteryNoAdapterEntry", {{"BAT0", {{"type", "Battery"}, {"status", "Full"}}}}, true, true},
        PowerCase{"usbOnline",
                  {{"BAT0", {{"type", "Battery"}, {"status", "Not charging"}}},
                   {"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}},
                   {"AC", adapterOffline}},
                  true, true},
        PowerCase{"desktopWithoutSupplies", {}, false, true},
        PowerCase{"desktopWithMouseBattery",
                  {{"hid-mouse-battery", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}}, false,
                  true},
        PowerCase{"upsOnMains", {{"ups", {{"type", "UPS"}, {"online", "1"}, {"status", "Charging"}}}}, false, true},
        PowerCase{"upsOnItsBattery", {{"ups", {{"type", "UPS"}, {"online", "0"}, {"status", "Discharging"}}}}, false,
                  false},
        PowerCase{"supplyWithoutType", {{"weird", {{"online", "0"}}}}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing to read, the answers are the same as for a desktop that lists no supplies.
TEST(Power, AnUnreadableFolderMeansADesktopOnAC) {
  SysfsPowerSource source("/nonexistent/power_supply");
  EXPECT_FALSE(source.hasInternalBattery());
  EXPECT_TRUE(source.isOnACPower());
}

TEST(Power, TheLaptopFactIsAskedOnce) {
  auto fake = std::make_shared<FakePowerSource>();
  fake->laptop = true;
  CachedLaptop cached(fake);
  EXPECT_TRUE(cached.hasInternalBattery());
  // The fake now says the opposite, so a second true can only come from the remembered answer.
  fake->laptop = false;
  EXPECT_TRUE(cached.hasInternalBattery());
  EXPECT_EQ(fake->laptopQueries, 1);
}

}  // namespace
}  // namespace quen::platform
