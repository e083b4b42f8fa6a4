// The local file store's reading of a location, on arbitrary text: the table name, which is
// pasted into SQL and so must come out a plain lower-case identifier or be refused with
// std::invalid_argument, and the database path, whose resolution against a working folder must
// give an absolute path that resolves to itself again. Input: table name, path and working
// folder, separated by kPartSeparator (missing parts are empty).
#include <filesystem>
#include <stdexcept>

#include "backing_store/sqlite_location.h"
#include "backing_store/table_name.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace backing_store = zorvex::internal::backing_store;
using zorvex::DBConfig;
using zorvex::Location;

bool PlainLowerIdentifier(const std::string& name) {
  if (name.empty() || name.size() > backing_store::kMaxTableNameBytes) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void CheckTables(const std::string& table_name) {
  backing_store::SqliteTables tables;
  try {
    tables = backing_store::SqliteTablesFor(DBConfig(Location::SQLITE, table_name, "db"));
  } catch (const std::invalid_argument&) {
    ZV_FUZZ_CHECK(!PlainLowerIdentifier(AsciiLower(table_name)));
    return;
  }
  const std::string folded = AsciiLower(table_name);
  ZV_FUZZ_CHECK(PlainLowerIdentifier(folded));
  ZV_FUZZ_CHECK(tables.data == folded + "_data");
  ZV_FUZZ_CHECK(tables.config == folded + "_config");
}

void CheckPath(const std::string& path, const std::string& working_dir) {
  const DBConfig location(Location::SQLITE, "t", path);
  const DBConfig resolved = backing_store::ResolveSqliteLocation(location, working_dir);
  ZV_FUZZ_CHECK(resolved.location == Location::SQLITE);
  ZV_FUZZ_CHECK(resolved.table_name == location.table_name);
  if (path.empty()) {
    ZV_FUZZ_CHECK(resolved.connection_string == location.connection_string);
    bool refused = false;
    try {
      backing_store::SqliteFilePath(resolved);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    ZV_FUZZ_CHECK(refused);
    return;
  }
  const std::string file = backing_store::SqliteFilePath(resolved);
  ZV_FUZZ_CHECK(!file.empty());
  ZV_FUZZ_CHECK(std::filesystem::path(file).is_absolute());
  if (std::filesystem::path(path).is_absolute()) ZV_FUZZ_CHECK(file == path);
  // Resolved once at construction: a second resolution, wherever from, must not move it.
  ZV_FUZZ_CHECK(backing_store::ResolveSqliteLocation(resolved, "/elsewhere").connection_string ==
                resolved.connection_string);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = zorvex::fuzz::Parts(data, size);
  parts.resize(3);
  CheckTables(parts[0]);
  CheckPath(parts[1], parts[2]);
  return 0;
}
