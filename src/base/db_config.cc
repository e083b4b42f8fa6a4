/*
 * Maps each storage Location to its script word and back through one table, so both directions
 * stay in step. An unknown word throws, and an unknown value comes back as "unknown".
 */
#include "base/db_config.h"

#include <stdexcept>

namespace zorvex {
namespace {

struct LocationWord {
  Location location;
  const char* word;
};

constexpr LocationWord kLocationWords[] = {
    {Location::REDIS, "redis"},
    {Location::MEMORY, "memory"},
    {Location::POSTGRES, "postgres"},
    {Location::NONE, "none"},
    {Location::SQLITE, "sqlite"},
};

}  // namespace

Location LocationFromName(const std::string& word) {
  for (const LocationWord& entry : kLocationWords) {
    // The comparison is exact, so case or spacing variants fall through to the throw.
    if (word == entry.word) return entry.location;
  }
  throw std::invalid_argument("Invalid location: " + word +
                              " (expected memory, postgres, redis, sqlite or none)");
}

std::string LocationName(Location location) {
  for (const LocationWord& entry : kLocationWords) {
    if (location == entry.location) return entry.word;
  }
  return "unknown";
}

}  // namespace zorvex
