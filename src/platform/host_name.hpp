#pragma once
// The computer's user-visible name.
#include <filesystem>
#include <optional>
#include <string>

namespace quen::platform {

// The pretty host name (systemd-hostnamed's PrettyHostname, else PRETTY_HOSTNAME in
// /etc/machine-info), else the host name. None when the system gives no name at all.
std::optional<std::string> computerName();

// PRETTY_HOSTNAME from a machine-info file (shell-style KEY=VALUE lines, the value possibly quoted).
// None when the file or the key is missing or the value is empty.
std::optional<std::string> prettyHostNameFromFile(const std::filesystem::path& machineInfo);

}  // namespace quen::platform
