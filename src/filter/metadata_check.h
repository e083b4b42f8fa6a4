// What metadata text an item may carry: nothing (the empty string) or one JSON
// document that post-filtering and the per-centroid summaries can read later,
// nested at most kMaxMetadataDepth levels, every number representable. Checked
// when items are written, so that one malformed item cannot fail every
// filtered query over its list, or every later training. Pure and thread-safe.
#ifndef ZORVEX_FILTER_METADATA_CHECK_H_
#define ZORVEX_FILTER_METADATA_CHECK_H_

#include <optional>
#include <string>

namespace zorvex::internal {

// What is wrong with `text` as item metadata, or nothing when it is fine. The
// document is read as a stream (no tree is built), so the check costs little
// more than reading the text once.
std::optional<std::string> MetadataProblem(const std::string& text);

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_METADATA_CHECK_H_
