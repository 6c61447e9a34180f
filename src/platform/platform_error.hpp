#pragma once
// Failures of the platform layer, thrown to the caller. what() is a readable one-line description.
#include <stdexcept>
#include <string>

namespace quen::platform {

class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings file could not be written (the value is still kept for this process).
class SettingsError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// Registering or unregistering the login item failed.
class LoginItemError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// Opening a folder or an address in the desktop's file manager or browser failed.
class OpenError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

}  // namespace quen::platform
