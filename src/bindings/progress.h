// Progress of long operations (upsert, training, embedding texts) for a
// person watching: a tqdm bar per stage when the caller asked for one and
// tqdm is installed, and an INFO line through the current logger at the start,
// at each tenth and at the end of each stage either way. Reports carry stage
// words and counts, never user data.
//
// Build and destroy with the interpreter lock held. Report may be called with
// or without it (it takes the lock itself), from the operation's thread only.
#ifndef ZORVEX_BINDINGS_PROGRESS_H_
#define ZORVEX_BINDINGS_PROGRESS_H_

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "index/operation_params.h"

namespace zorvex::bindings {

class ProgressDisplay {
 public:
  // Shows nothing and logs nothing unless `shown`.
  explicit ProgressDisplay(bool shown);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  bool shown() const { return shown_; }
  // `done` of `total` steps of `stage`; a new stage word closes the old bar.
  // A display that fails (tqdm raising) is dropped with a WARNING, never
  // failing the operation it watches.
  void Report(const std::string& stage, uint64_t done, uint64_t total);
  // Report as the index's callback; empty when not shown. Borrows this object.
  ProgressCallback Callback();

 private:
  void CloseBar();

  bool shown_;
  pybind11::object tqdm_;  // the tqdm class; None when not installed
  pybind11::object bar_;   // the current stage's bar; None when none
  std::string stage_;
  uint64_t shown_done_ = 0;
  uint64_t logged_tenths_ = 0;  // tenths of the stage already logged
};

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_PROGRESS_H_
