/*
 * Implements ProgressDisplay: the constructor looks up tqdm once; Report logs each stage's start,
 * each tenth and its end, and drives one tqdm bar per stage with incremental updates. A bar that
 * raises is dropped with a WARNING while logging goes on, and the destructor closes the last bar,
 * swallowing any error.
 */
#include "bindings/progress.h"

#include <algorithm>

#include "base/logger.h"

namespace py = pybind11;

namespace zorvex::bindings {

ProgressDisplay::ProgressDisplay(bool shown) : shown_(shown) {
  if (!shown_) return;
  try {
    tqdm_ = py::module_::import("tqdm").attr("tqdm");
  } catch (py::error_already_set& e) {
    // Errors other than ImportError still propagate from the constructor.
    if (!e.matches(PyExc_ImportError)) throw;
    Logger::CurrentLogger().Info("tqdm is not installed: progress goes to the log only");
  }
}

ProgressDisplay::~ProgressDisplay() {
  try {
    CloseBar();
  } catch (...) {
    // A bar that cannot close must not turn a finished operation into a failure.
  }
}

void ProgressDisplay::CloseBar() {
  if (!bar_ || bar_.is_none()) return;
  // bar_ is cleared before close, so a close that raises leaves no bar to close again.
  py::object bar = std::move(bar_);
  bar_ = py::object();
  bar.attr("close")();
}

void ProgressDisplay::Report(const std::string& stage, uint64_t done, uint64_t total) {
  if (!shown_) return;
  const py::gil_scoped_acquire locked;
  const bool new_stage = stage != stage_;
  if (new_stage) {
    stage_ = stage;
    shown_done_ = 0;
    logged_tenths_ = 0;
    Logger::CurrentLogger().Info("Progress: " + stage + " started (" + std::to_string(total) +
                                 " steps)");
  }
  // A line per tenth reached, so a log file shows a long stage moving.
  const uint64_t tenths = total == 0 ? 0 : std::min<uint64_t>(done, total) * 10 / total;
  if (tenths > logged_tenths_ && done < total) {
    logged_tenths_ = tenths;
    Logger::CurrentLogger().Info("Progress: " + stage + " " + std::to_string(tenths * 10) + "%");
  }
  if (done == total) {
    Logger::CurrentLogger().Info("Progress: " + stage + " done (" + std::to_string(total) +
                                 " steps)");
  }
  if (!tqdm_ || tqdm_.is_none()) return;
  try {
    if (new_stage) {
      CloseBar();
      using namespace pybind11::literals;
      bar_ = tqdm_("desc"_a = stage, "total"_a = total);
    }
    // tqdm's update takes an increment, so the delta from shown_done_ is passed; a done that falls
    // back is ignored.
    if (done > shown_done_) {
      bar_.attr("update")(done - shown_done_);
      shown_done_ = done;
    }
  } catch (py::error_already_set& e) {
    // Only Exception subclasses are caught; KeyboardInterrupt and SystemExit propagate.
    if (!e.matches(PyExc_Exception)) throw;
    Logger::CurrentLogger().Warning("The progress bar failed; progress goes to the log only");
    tqdm_ = py::none();
    bar_ = py::object();
  }
}

ProgressCallback ProgressDisplay::Callback() {
  if (!shown_) return {};
  // Captures this, so the callback must not outlive the display.
  return [this](const std::string& stage, uint64_t done, uint64_t total) {
    Report(stage, done, total);
  };
}

}  // namespace zorvex::bindings
