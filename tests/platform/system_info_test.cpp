/*
 * Covers the small helpers that ask the system for something: network addresses, the computer's
 * name, opening addresses and posting notifications. Filtering and parsing are tested on fixed
 * input with exact results. What depends on the real machine is tested only for properties that
 * must hold anywhere, such as no loopback address. For programs and the message bus, the tests use
 * paths that do not exist to reach the failure side.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "platform/app_info.hpp"
#include "platform/host_name.hpp"
#include "platform/network_addresses.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "platform/platform_error.hpp"
#include "temp_folder.hpp"

namespace quen::platform {
namespace {

TEST(LocalAddresses, KeepUpNonLoopbackIPv4WithoutLinkLocal) {
  // After the name come three flags: up, loopback and IPv4. Each rejected row breaks one rule: lo
  // is loopback, 169.254 is link-local, fe80::1 is not IPv4 and eth2 is down.
  std::vector<InterfaceAddress> all{
      {"lo", true, true, true, "127.0.0.1"},
      {"wlan0", true, false, true, "192.168.1.20"},
      {"eth1", true, false, true, "169.254.10.3"},
      {"wlan0", true, false, false, "fe80::1"},
      {"eth2", false, false, true, "10.0.0.5"},
      {"eth3", true, false, true, "10.1.2.3"},
      {"eth3", true, false, true, "10.1.2.3"},
  };
  // Order is kept and duplicates stay, so a caller that needs distinct addresses has to drop them
  // itself.
  EXPECT_EQ(usableAddresses(all), (std::vector<std::string>{"192.168.1.20", "10.1.2.3", "10.1.2.3"}));
}

TEST(LocalAddresses, OfThisComputerNeverIncludeLoopback) {
  for (const auto& address : localAddresses()) {
    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    EXPECT_EQ(address.find(':'), std::string::npos) << address;
  }
}

struct MachineInfoCase {
  const char* name;
  const char* content;
  std::optional<std::string> pretty;
};
// Short test names in listings.
void PrintTo(const MachineInfoCase& c, std::ostream* out) { *out << c.name; }

class MachineInfo : public ::testing::TestWithParam<MachineInfoCase> {};

TEST_P(MachineInfo, GivesThePrettyHostName) {
  testing::TempFolder dir;
  EXPECT_EQ(prettyHostNameFromFile(dir.write("machine-info", GetParam().content)), GetParam().pretty);
}

// Inside double quotes a backslash escape is resolved, so \" gives a plain quote. An empty value
// counts as no name, which lets a caller fall back to another source with one check.
INSTANTIATE_TEST_SUITE_P(
    Files, MachineInfo,
    ::testing::Values(MachineInfoCase{"doubleQuoted", "PRETTY_HOSTNAME=\"Ann's \\\"Desk\\\"\"\n", "Ann's \"Desk\""},
                      MachineInfoCase{"singleQuoted", "CHASSIS=laptop\nPRETTY_HOSTNAME='Ann Desk'\n", "Ann Desk"},
                      MachineInfoCase{"unquoted", "PRETTY_HOSTNAME=Studio\n", "Studio"},
                      MachineInfoCase{"empty", "PRETTY_HOSTNAME=\n", std::nullopt},
                      MachineInfoCase{"commentedOut", "# PRETTY_HOSTNAME=Old\n", std::nullopt},
                      MachineInfoCase{"missing", "CHASSIS=desktop\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemInfo, ComputerNameAndVersionAreKnown) {
  auto name = computerName();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  EXPECT_FALSE(version().empty());
}

TEST(Opener, StartsProgramsWithoutAShellAndReportsFailures) {
  // The first element is the program and the second reaches it as a single argument, semicolon
  // included.
  EXPECT_NO_THROW(spawnDetached({"true", "; touch /tmp/never-made-by-a-shell"}));
  // A program that cannot be started is reported to the caller, although the child runs detached.
  EXPECT_THROW(spawnDetached({"/nonexistent/xdg-open", "/tmp"}), OpenError);
  XdgOpener opener;
  // Text without a scheme is refused; this one would look like an option to xdg-open rather than
  // an address.
  EXPECT_THROW(opener.openAddress("--help"), OpenError);
  EXPECT_THROW(opener.openAddress("no scheme here"), OpenError);
}

TEST(Notifier, WithoutASessionBusNothingHappens) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  // Built after the variable is set, so that connecting uses the address where no bus listens.
  // Neither call below may throw.
  DbusNotifier notifier;
  notifier.requestPermission();
  notifier.notify("Unpaired", "Ann's iPhone unpaired itself from Pomsy Ferrow. Its backups stay in the folder.");
  FakeNotifier fake;
  fake.notify("Unpaired", "body");
  EXPECT_EQ(fake.posted().size(), 1u);
}

}  // namespace
}  // namespace quen::platform
