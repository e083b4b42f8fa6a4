/*
 * Exposes Verify to Python as verify(show_progress=False): a ProgressDisplay is built under the
 * lock, its callback runs inside index.Verify with the lock released, and the report's problems
 * and counts are then copied into one flat dict. The display is a local of VerifyIndex, so it
 * outlives the Verify call whose callback borrows it.
 */
#include "bindings/index_verify.h"

#include "bindings/progress.h"

namespace py = pybind11;

namespace zorvex::bindings {
namespace {

constexpr const char kVerify[] = R"(Reads the whole index once and checks it against itself.

Returns a dict: ``ok`` (True when nothing is wrong), ``problems`` (a list of dicts with ``kind``,
a stable identifier, and ``message``, what was found and what to do, never naming an item) and
the counts read: ``items``, ``lists``, ``entries``, ``dead_entries`` (entries of deleted or
rewritten items: bookkeeping that training clears, not a problem), ``unreadable_records``,
``misplaced_records``, ``unreadable_contents``, ``misplaced_contents``, ``orphan_contents``,
``unlisted_items``, ``missing_entries``, ``entries_above_counters``, ``summary_fields``,
``unreadable_summaries`` and ``uncovered_items``.

Problem kinds: map_unreadable, map_missing, record_unreadable, record_misplaced,
contents_unreadable, contents_misplaced, orphan_contents, unlisted_item, missing_entry,
entry_above_counter, summary_unreadable, summary_incomplete.

Other objects may keep writing meanwhile: what they are still filing is looked at again (for up
to a few seconds) before it counts as a problem.

Args:
    show_progress: log (and, with tqdm installed, show) the progress of each stage.
)";

}  // namespace

py::dict VerifyIndex(EncryptedIndex& index, bool show_progress) {
  // Built under the lock; the callback borrows it and is empty when progress is not shown.
  ProgressDisplay progress(show_progress);
  const ProgressCallback callback = progress.Callback();
  VerifyReport report;
  {
    const py::gil_scoped_release unlocked;
    // Each progress report takes the lock back itself, so releasing it here does not block the
    // display.
    report = index.Verify(callback);
  }
  using namespace pybind11::literals;
  py::list problems;
  for (const internal::VerifyProblem& problem : report.problems) {
    // Only each problem's kind and message cross into Python.
    problems.append(py::dict("kind"_a = problem.kind, "message"_a = problem.message));
  }
  const internal::VerifyCounts& c = report.counts;
  // The last three counts come from the report itself, the rest from report.counts.
  return py::dict(
      "ok"_a = report.ok(), "problems"_a = problems, "items"_a = c.items, "lists"_a = c.lists,
      "entries"_a = c.entries, "dead_entries"_a = c.dead_entries,
      "unreadable_records"_a = c.unreadable_records, "misplaced_records"_a = c.misplaced_records,
      "unreadable_contents"_a = c.unreadable_contents,
      "misplaced_contents"_a = c.misplaced_contents, "orphan_contents"_a = c.orphan_contents,
      "unlisted_items"_a = c.unlisted_items, "missing_entries"_a = c.missing_entries,
      "entries_above_counters"_a = c.entries_above_counters,
      "summary_fields"_a = report.summary_fields,
      "unreadable_summaries"_a = report.unreadable_summaries,
      "uncovered_items"_a = report.uncovered_items);
}

void BindIndexVerify(EncryptedIndexClass& index_class) {
  using namespace pybind11::literals;
  index_class.def("verify", &VerifyIndex, "show_progress"_a = false, kVerify);
}

}  // namespace zorvex::bindings
