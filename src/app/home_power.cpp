// Power, stay-awake and login: keeps the computer awake on AC power while the switch is on, and
// keeps the open-at-login switch in step with the real login item.
#include "app/home_model.hpp"
#include "platform/platform_error.hpp"
#include "texts.hpp"

namespace quen {

void HomeModel::updatePower() {
  bool onPower = env_.power->isOnACPower();
  if (onPower_ != onPower) {
    onPower_ = onPower;
    changed(Field::onPower);
  }
  // An activity the system did not grant (no logind yet) is asked for again at every check.
  if (stayAwake_ && onPower_) {
    if (!stayAwakeActivity_ || !stayAwakeActivity_->held())
      stayAwakeActivity_ = env_.activities->begin(platform::ActivityKind::idleSleepDisabled, texts::stayAwakeReason);
  } else {
    stayAwakeActivity_.reset();  // ends the activity, if one is held
  }
  if (awake_ && !awake_->held()) updateReceiving();
}

void HomeModel::setStayAwake(bool on) {
  if (stayAwake_ != on) {
    stayAwake_ = on;
    changed(Field::stayAwake);
  }
  try {
    env_.settings->setBool(platform::settingKeys::stayAwake, on);
  } catch (const platform::SettingsError&) {
    // The store keeps the value for this run.
  }
  updatePower();
}

void HomeModel::setLaunchAtLogin(bool on) {
  try {
    if (on) env_.loginItem->registerItem();
    else env_.loginItem->unregisterItem();
  } catch (const std::exception& error) {
    logActivity(std::string(texts::activityLoginItemFailed) + error.what());
  }
  // The switch shows the real state, whatever was asked.
  bool enabled = env_.loginItem->isEnabled();
  if (launchAtLogin_ != enabled) {
    launchAtLogin_ = enabled;
    changed(Field::launchAtLogin);
  }
}

}  // namespace quen
