/*
 * Tests CheckedTableName from both sides: accepted names come back lower-cased, up to the 63-byte
 * limit, and each refused name must throw exactly the message that quotes it.
 */
#include "backing_store/table_name.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace zorvex::internal::backing_store {
namespace {

TEST(TableName, PlainIdentifiersAreFoldedToLowerCase) {
  const struct {
    std::string given;
    std::string folded;
  } cases[] = {{"zorvex", "zorvex"},
               {"Vectors_2024", "vectors_2024"},
               {"_x", "_x"},
               {std::string(63, 'A'), std::string(63, 'a')}};
  for (const auto& c : cases) EXPECT_EQ(CheckedTableName(c.given), c.folded);
}

TEST(TableName, AnythingElseIsRefusedByName) {
  // Covers empty, digit-first, punctuation, quote, an SQL fragment, a non-ASCII byte pair, a
  // trailing newline and one byte past the limit.
  const std::string refused[] = {"",         "1table",  "a-b",         "a b",
                                 "a.b",      "a\"b",    "x'); DROP TABLE t; --",
                                 "t\xC3\xA9", "tab\n",   std::string(64, 'a')};
  for (const std::string& name : refused) {
    try {
      CheckedTableName(name);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid table name '" + name +
                    "': use 1 to 63 letters, digits and underscores, not starting with a digit");
    }
  }
}

}  // namespace
}  // namespace zorvex::internal::backing_store
