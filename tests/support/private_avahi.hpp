#pragma once
// An Avahi daemon of the test's own, on a system D-Bus of the test's own, so a test can stop and
// start it while the code under test runs without touching the daemon other tests use. The daemon
// runs in network and mount namespaces of its own (only its loopback interface, its pid file on a
// private /run/avahi-daemon); the bus is a socket in a temporary folder, and this process's
// DBUS_SYSTEM_BUS_ADDRESS points at it while the object lives. Needs root, dbus-daemon,
// avahi-daemon, unshare and ip; `available()` says whether it could start.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

namespace quen::test {

class PrivateAvahi {
 public:
  PrivateAvahi() {
    if (::geteuid() != 0) {
      why_ = "needs root (network and mount namespaces)";
      return;
    }
    for (const char* tool : {"dbus-daemon", "dbus-send", "avahi-daemon", "unshare", "ip", "mount"})
      if (!findProgram(tool)) {
        why_ = std::string("needs ") + tool;
        return;
      }
    if (const char* before = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previousAddress_ = before;
    writeConfigs();
    bus_ = std::make_unique<Process>(std::vector<std::string>{*findProgram("dbus-daemon"), "--nofork",
                                                              "--config-file=" + (temp_ / "bus.conf").string()},
                                     std::map<std::string, std::optional<std::string>>{});
    if (!waitUntil([&] { return std::filesystem::exists(temp_ / "bus"); })) {
      why_ = "the private D-Bus did not start: " + bus_->output();
      return;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (temp_ / "bus").string()).c_str(), 1);
    if (!start()) why_ = "the private Avahi daemon did not start: " + log();
  }

  ~PrivateAvahi() {
    stop();
    if (bus_) bus_->stop(SIGTERM, 5);
    if (previousAddress_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  PrivateAvahi(const PrivateAvahi&) = delete;
  PrivateAvahi& operator=(const PrivateAvahi&) = delete;

  bool available() const { return why_.empty(); }
  const std::string& whyNot() const { return why_; }

  // Starts the daemon and waits until it runs (its host name registered).
  bool start() {
    if (daemon_) return true;
    std::string script = "ip link set lo up && mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && "
                         "exec avahi-daemon -f '" + (temp_ / "avahi.conf").string() +
                         "' --no-drop-root --no-chroot --no-rlimits >>'" + (temp_ / "avahi.log").string() + "' 2>&1";
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{*findProgram("unshare"), "--mount", "--net", "/bin/sh", "-c", script},
        std::map<std::string, std::optional<std::string>>{});
    return waitUntil([&] { return running(); });
  }

  // Stops the daemon (as `systemctl stop` does: SIGTERM) and waits for its end.
  void stop() {
    if (!daemon_) return;
    daemon_->stop(SIGTERM, 10);
    daemon_.reset();
  }

  std::string log() const {
    std::ifstream in(temp_ / "avahi.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  static std::optional<std::string> findProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
      auto path = std::string(dir) + "/" + name;
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
  }

  // The daemon answers on the bus that its server runs (AVAHI_SERVER_RUNNING is 2).
  bool running() {
    if (!daemon_ || daemon_->exited()) return false;
    auto send = findProgram("dbus-send");
    if (!send) return false;
    Process ask({*send, "--system", "--print-reply", "--reply-timeout=1000", "--dest=org.freedesktop.Avahi", "/",
                 "org.freedesktop.Avahi.Server.GetState"},
                {});
    ask.wait(5);
    return ask.output().find("int32 2") != std::string::npos;
  }

  template <class Done>
  static bool waitUntil(Done done, double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void writeConfigs() {
    std::ofstream(temp_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << (temp_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    std::ofstream(temp_ / "avahi.conf") << "[server]\nhost-name=pomsy-test-" << ::getpid()
                                        << "\nallow-interfaces=lo\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                           "disallow-other-stacks=no\n[wide-area]\nenable-wide-area=no\n"
                                           "[publish]\npublish-workstation=no\npublish-hinfo=no\n";
  }

  TempFolder temp_;
  std::string why_;
  std::optional<std::string> previousAddress_;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> daemon_;
};

}  // namespace quen::test
