#pragma once
// Where the time of a task done over and over goes, step by step: a cheap trace for finding what
// one backed-up file costs, on the desktop and in the phone tool.
//
//   StepClock clock("receiver");   // starts now
//   ...  clock.step("accept");     // the time since the start (or the step before) is "accept"
//   ...  clock.step("data");
//   // when the clock goes, its steps are added to the totals of "receiver"
//
// Off unless the environment has POMSY_STEP_TIMES set (to anything but "" or "0"): a clock then
// costs nothing but a test of a flag. On, each step costs a reading of the monotonic clock, and a
// finished clock one short hold of a lock. The totals (average milliseconds per run of each step,
// in the order the steps were first seen) are given by stepTimesSummary() and written to standard
// error when the process ends. Header-only, so that every library can use it without depending on
// another.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quen::platform {

namespace stepTimesDetail {

struct Step {
  std::string name;
  double seconds = 0;
  long count = 0;
};
struct Trace {
  std::string name;
  long runs = 0;
  std::vector<Step> steps;
};

std::string summaryOf(const std::vector<Trace>& traces);

struct Totals {
  std::mutex lock;
  std::vector<Trace> traces;
  ~Totals() {
    if (traces.empty()) return;
    std::string text = summaryOf(traces);
    std::fputs(text.c_str(), stderr);
  }
};

inline Totals& totals() {
  static Totals all;
  return all;
}

inline bool readSwitch() {
  const char* value = std::getenv("POMSY_STEP_TIMES");
  const bool on = value && *value && std::string_view(value) != "0";
  if (on) (void)totals();  // made before any clock ends, so it is written out after them
  return on;
}

inline std::string summaryOf(const std::vector<Trace>& traces) {
  std::string text;
  char line[200];
  for (const auto& trace : traces) {
    double whole = 0;
    for (const auto& step : trace.steps) whole += step.seconds;
    std::snprintf(line, sizeof line, "step times of %s: %ld runs, %.3f ms each\n", trace.name.c_str(), trace.runs,
                  trace.runs ? whole * 1e3 / static_cast<double>(trace.runs) : 0.0);
    text += line;
    for (const auto& step : trace.steps) {
      std::snprintf(line, sizeof line, "  %-34s %8.3f ms per run  (%ld times)\n", step.name.c_str(),
                    trace.runs ? step.seconds * 1e3 / static_cast<double>(trace.runs) : 0.0, step.count);
      text += line;
    }
  }
  return text;
}

}  // namespace stepTimesDetail

// Whether step times are being taken (POMSY_STEP_TIMES, read once).
inline bool stepTimesOn() {
  static const bool on = stepTimesDetail::readSwitch();
  return on;
}

// The totals so far, one block per trace; empty when off.
inline std::string stepTimesSummary() {
  auto& all = stepTimesDetail::totals();
  std::lock_guard hold(all.lock);
  return stepTimesDetail::summaryOf(all.traces);
}

// Forgets the totals (between the runs of a benchmark).
inline void resetStepTimes() {
  auto& all = stepTimesDetail::totals();
  std::lock_guard hold(all.lock);
  all.traces.clear();
}

class StepClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StepClock(const char* trace) : trace_(trace), on_(stepTimesOn()) {
    if (on_) last_ = Clock::now();
  }
  StepClock(const StepClock&) = delete;
  StepClock& operator=(const StepClock&) = delete;
  ~StepClock() { finish(); }

  // Charges the time since the last step to `name` (a literal).
  void step(const char* name) {
    if (!on_) return;
    const auto now = Clock::now();
    steps_.emplace_back(name, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }

  // Forgets this run: it is not one of those the trace is about.
  void discard() { on_ = false; }

  // Adds the steps to the totals now (the clock then takes no more).
  void finish() {
    if (!on_) return;
    on_ = false;
    auto& all = stepTimesDetail::totals();
    std::lock_guard hold(all.lock);
    stepTimesDetail::Trace* trace = nullptr;
    for (auto& t : all.traces)
      if (t.name == trace_) trace = &t;
    if (!trace) trace = &all.traces.emplace_back(stepTimesDetail::Trace{trace_, 0, {}});
    ++trace->runs;
    for (const auto& [name, seconds] : steps_) {
      stepTimesDetail::Step* step = nullptr;
      for (auto& s : trace->steps)
        if (s.name == name) step = &s;
      if (!step) step = &trace->steps.emplace_back(stepTimesDetail::Step{name, 0, 0});
      step->seconds += seconds;
      ++step->count;
    }
  }

 private:
  const char* trace_;
  bool on_;
  Clock::time_point last_{};
  std::vector<std::pair<const char*, double>> steps_;
};

}  // namespace quen::platform
