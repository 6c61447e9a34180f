/*
 * Takes the stop signals synchronously with sigwait on a detached thread, so the callback runs
 * outside any signal handler.
 */
#include "platform/stop_signal.hpp"

#include <thread>

namespace quen::platform {

void callOnStopSignal(const sigset_t& stopSignals, std::function<void()> stop) {
  std::thread([stopSignals, stop = std::move(stop)] {
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    stop();
  }).detach();
}

}  // namespace quen::platform
