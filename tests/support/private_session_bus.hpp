/*
 * Runs a dbus-daemon on a socket in a temporary folder and points this process's session bus
 * address at it. The constructor writes the configuration, starts the daemon and waits for the
 * socket file before it changes the environment, so clients never get the address of a socket that
 * is not there yet. A failure leaves its reason in why_, which is what available() looks at. The
 * environment belongs to the whole process, so objects that overlap must be destroyed in reverse
 * order.
 */
#pragma once
// A session D-Bus of the test's own (a socket in a temporary folder). While the object lives, this
// process's DBUS_SESSION_BUS_ADDRESS points at it. Needs dbus-daemon; `available()` says whether
// it started.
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

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    std::string daemon = "/usr/bin/dbus-daemon";
    if (::access(daemon.c_str(), X_OK) != 0) {
      why_ = "needs dbus-daemon";
      return;
    }
    if (const char* before = ::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = before;
    // The same string is the daemon's listen address and the value clients read from the
    // environment.
    address_ = "unix:path=" + (temp_ / "bus").string();
    // No service folders: nothing installed on this machine is started on demand.
    std::ofstream(temp_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)" << address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    bus_ = std::make_unique<Process>(
        std::vector<std::string>{daemon, "--nofork", "--config-file=" + (temp_ / "bus.conf").string()},
        std::map<std::string, std::optional<std::string>>{});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(temp_ / "bus")) {
      // A daemon that has ended is noticed at once instead of after the 10 seconds; exited() also
      // reads its output for the message.
      if (std::chrono::steady_clock::now() > deadline || bus_->exited()) {
        why_ = "the private session bus did not start: " + bus_->output();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSessionBus() {
    if (bus_) bus_->stop(SIGTERM, 5);
    if (previous_) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool available() const { return why_.empty(); }
  const std::string& whyNot() const { return why_; }
  const std::string& address() const { return address_; }
  const TempFolder& folder() const { return temp_; }

 private:
  // Declared before bus_ and so destroyed after it: the socket's folder outlasts the daemon.
  TempFolder temp_;
  std::string why_;
  std::string address_;
  std::optional<std::string> previous_;
  std::unique_ptr<Process> bus_;
};

}  // namespace quen::test
