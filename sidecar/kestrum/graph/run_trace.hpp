#pragma once
// A timeline of runs for finding where a run waits: off unless the environment variable
// KESTRUM_RUN_TRACE names a file when the process starts. Each point is one line appended there,
// "<monotonic microseconds> <kernel thread id> <who> <what>", written as it happens; `who` is a
// thread or run id. Nothing of a run's behaviour depends on it.
#include <string>
#include <string_view>

namespace kestrum::graph {

// True when the timeline is being written.
bool run_trace_on();

// Appends one point; does nothing when the timeline is off.
void run_trace(std::string_view who, std::string_view what);


// A point at construction ("<what> begin") and one at the end of the scope ("<what> end").
// `what` must outlive the span; `who` is copied (when the timeline is on), since the id it names
// may go with what the span times (a checkpoint's config handed on by the put).
class RunTraceSpan {
 public:
  RunTraceSpan(std::string_view who, std::string_view what) : what_(what) {
    if (!run_trace_on()) return;
    who_ = who;
    point("begin");
  }
  RunTraceSpan(const RunTraceSpan&) = delete;
  RunTraceSpan& operator=(const RunTraceSpan&) = delete;
  ~RunTraceSpan() {
    if (run_trace_on()) point("end");
  }

 private:
  void point(std::string_view when) const;
  std::string who_;
  std::string_view what_;
};

}  // namespace kestrum::graph
