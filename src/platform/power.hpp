#pragma once
// Power facts: is this computer a laptop (has an internal battery), and does it run on AC power now.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace quen::platform {

class PowerSource {
 public:
  virtual ~PowerSource() = default;
  // True when the computer has an internal battery (a UPS or a device's battery does not count).
  // False when there is none or nothing can be read. The caller keeps the answer (see cachedLaptop).
  virtual bool hasInternalBattery() = 0;
  // True while the computer runs on AC power, and whenever that cannot be told (desktops);
  // false on battery or UPS power. Read afresh on every call.
  virtual bool isOnACPower() = 0;
};

// Reads the kernel's power-supply class folder (normally /sys/class/power_supply), one sub-folder
// per supply with the attribute files "type", "scope", "online" and "status".
//  - internal battery: a supply of type "Battery" whose scope is not "Device";
//  - on AC: any external supply (type "Mains", "USB…", "BrickID", "Wireless") online; otherwise not
//    on AC when an internal battery discharges, or when a UPS is off line or discharging, or when an
//    internal battery exists and every external supply is off line; otherwise (no information) AC.
class SysfsPowerSource final : public PowerSource {
 public:
  explicit SysfsPowerSource(std::filesystem::path root = "/sys/class/power_supply");
  bool hasInternalBattery() override;
  bool isOnACPower() override;

 private:
  std::filesystem::path root_;
};

// Answers set by the test.
class FakePowerSource final : public PowerSource {
 public:
  bool laptop = false;
  bool onAC = true;
  int laptopQueries = 0;
  bool hasInternalBattery() override {
    ++laptopQueries;
    return laptop;
  }
  bool isOnACPower() override { return onAC; }
};

// The laptop fact asked once and kept for the life of this object.
class CachedLaptop {
 public:
  explicit CachedLaptop(std::shared_ptr<PowerSource> source) : source_(std::move(source)) {}
  bool hasInternalBattery() {
    std::call_once(once_, [this] { value_ = source_->hasInternalBattery(); });
    return value_;
  }

 private:
  std::shared_ptr<PowerSource> source_;
  std::once_flag once_;
  bool value_ = false;
};

std::shared_ptr<PowerSource> makeSystemPowerSource();

}  // namespace quen::platform
