/*
 * Checks that every location word round-trips through LocationFromName and LocationName, and that
 * the enumeration numbers stay fixed. It also checks that near-miss words are refused with the
 * full message.
 */
#include "base/db_config.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorvex {
namespace {

TEST(DBConfig, LocationWordsRoundTrip) {
  const struct {
    const char* word;
    Location location;
  } cases[] = {{"redis", Location::REDIS},
               {"memory", Location::MEMORY},
               {"postgres", Location::POSTGRES},
               {"none", Location::NONE},
               {"sqlite", Location::SQLITE}};
  for (const auto& c : cases) {
    EXPECT_EQ(LocationFromName(c.word), c.location) << c.word;
    EXPECT_EQ(LocationName(c.location), c.word);
  }
  // Value 3 has no table entry, so LocationName falls through to "unknown".
  EXPECT_EQ(LocationName(static_cast<Location>(3)), "unknown");
  // Appended kinds never renumber the earlier ones.
  EXPECT_EQ(static_cast<int32_t>(Location::NONE), 4);
  EXPECT_EQ(static_cast<int32_t>(Location::SQLITE), 5);
}

TEST(DBConfig, UnknownLocationWordsAreRefused) {
  // Each word differs from an accepted one by case, spacing, a suffix or a digit, and the empty
  // word is here too; the exact comparison refuses them all.
  for (const char* word : {"", "Memory", "MEMORY", "postgresql", " memory", "3", "SQLite", "sqlite3"}) {
    try {
      LocationFromName(word);
      ADD_FAILURE() << "accepted '" << word << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid location: ") + word +
                                           " (expected memory, postgres, redis, sqlite or none)");
    }
  }
}

}  // namespace
}  // namespace zorvex
