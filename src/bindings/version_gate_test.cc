/*
 * Table-driven check of InterpreterVersionMatches: an exact version, a longer version string, a
 * longer run of digits after the prefix, a shorter running version, and an empty one.
 */
#include "bindings/version_gate.h"

#include <gtest/gtest.h>

namespace zorvex::bindings {
namespace {

TEST(VersionGate, PrefixFollowedByNonDigit) {
  struct Case {
    const char* build;
    const char* running;
    bool matches;
  } cases[] = {
      {"3.10", "3.10.12 (main, Nov 20 2023) [GCC 12.2.0]", true},
      {"3.10", "3.10", true},
      {"3.10", "3.11.7 (main)", false},
      {"3.10", "3.100.1", false},
      {"3.11", "3.11.7 (main, Jan 1 2024)", true},
      {"3.11", "3.1", false},
      {"3.11", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InterpreterVersionMatches(c.build, c.running), c.matches)
        << c.build << " vs " << c.running;
  }
}

}  // namespace
}  // namespace zorvex::bindings
