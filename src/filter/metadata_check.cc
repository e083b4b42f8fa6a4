/*
 * Checks item metadata text without building a tree. A streaming parse calls MetadataReader for
 * each token. The reader accepts every value, counts nesting depth, and stops the parse at the
 * first level beyond kMaxMetadataDepth. It also records a parse error's reason with the quoted
 * input stripped. MetadataProblem returns that recorded reason, or nullopt when the parse
 * completes.
 */
#include "filter/metadata_check.h"

#include <nlohmann/json.hpp>

#include <cstddef>

#include "filter/centroid_summary.h"
#include "filter/json_error.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

// Accepts every well-formed value and tracks the nesting depth; the parser
// reports malformed text and unrepresentable numbers through parse_error.
class MetadataReader {
 public:
  // Returning true from a handler lets the parse continue; every scalar is acceptable as it is.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  // Objects and arrays share one depth counter, so mixed nesting counts every level.
  bool start_object(std::size_t) { return Enter(); }
  bool key(json::string_t&) { return true; }
  bool end_object() { return Leave(); }
  bool start_array(std::size_t) { return Enter(); }
  bool end_array() { return Leave(); }
  // Keeps only the library message minus its "last read" quote, so the reason never echoes
  // metadata text. Returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    problem_ = JsonErrorText(e.what());
    return false;
  }

  const std::optional<std::string>& problem() const { return problem_; }

 private:
  // The counter is incremented before the test, so a depth of exactly kMaxMetadataDepth passes and
  // the next level stops the parse.
  bool Enter() {
    if (++depth_ <= kMaxMetadataDepth) return true;
    problem_ = "nested more than " + std::to_string(kMaxMetadataDepth) + " levels deep";
    return false;
  }
  bool Leave() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  std::optional<std::string> problem_;
};

}  // namespace

std::optional<std::string> MetadataProblem(const std::string& text) {
  // Empty text means the item has no metadata. It is accepted before parsing, since the parser
  // would reject it.
  if (text.empty()) return std::nullopt;
  MetadataReader reader;
  if (json::sax_parse(text, &reader)) return std::nullopt;
  // Fallback reason for the case where the parse fails without either handler recording one.
  return reader.problem().value_or("not a JSON document");
}

}  // namespace zorvex::internal
