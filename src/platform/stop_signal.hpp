#pragma once
// Ending the app on SIGINT or SIGTERM: the signals are blocked in every thread and taken by one
// waiting thread, so no other thread is ever interrupted by them.
#include <signal.h>

#include <functional>

namespace quen::platform {

// Starts a thread that waits for one of `stopSignals` (blocked in every thread) and then calls
// `stop` once. The thread lives as long as the process.
void callOnStopSignal(const sigset_t& stopSignals, std::function<void()> stop);

}  // namespace quen::platform
