#include "backing_store/sqlite_database.h"
#include "backing_store/store_error.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zorvex::internal::backing_store {
namespace {

namespace fs = std::filesystem;

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) throw StoreError("The database file path is empty");
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(path), error);
  if (error) throw StoreError("Cannot resolve database path " + path + ": " + error.message());
  return absolute.lexically_normal().string();
}

// Opens the connection; on failure closes it and throws with SQLite's message.
sqlite3* OpenConnection(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw StoreError("Cannot open database " + path + ": " + message);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kSqliteBusyTimeoutMs);
  return db;
}

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

}  // namespace

std::unique_ptr<SqliteDatabase> SqliteDatabase::OpenForWriting(const std::string& given_path) {
  const std::string path = AbsolutePath(given_path);
  const fs::path folder = fs::path(path).parent_path();
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    fs::create_directories(folder, error);
    if (error) {
      throw StoreError("Cannot create folder " + folder.string() + " for database " +
                               path + ": " + error.message());
    }
  }
  if (fs::is_directory(path, error)) {
    throw StoreError("Cannot open database " + path + ": it is a folder");
  }
  std::unique_ptr<SqliteDatabase> db(new SqliteDatabase(
      path, OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)));
  db->SetUpForWriting();
  return db;
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::OpenExisting(const std::string& given_path) {
  const std::string path = AbsolutePath(given_path);
  std::error_code error;
  if (!fs::exists(path, error)) return nullptr;
  // Read-write without create: the log files of a write-ahead database need it.
  return std::unique_ptr<SqliteDatabase>(
      new SqliteDatabase(path, OpenConnection(path, SQLITE_OPEN_READWRITE)));
}

SqliteDatabase::~SqliteDatabase() {
  // Closing in a forked child could checkpoint and remove the parent's
  // write-ahead log: the child leaves the connection as it is.
  if (owner_.IsCurrent()) sqlite3_close(db_);
}

void SqliteDatabase::SetUpForWriting() {
  // SQLite quietly falls back to reading when the file is write-protected;
  // a store that cannot write must fail here, not at its first write.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    throw StoreError("Cannot open database " + path_ + " for writing: the file is read-only");
  }
  // The first statement reads the header, so a file that is not a database
  // fails here, before anything is written to it. Switching to the log needs a
  // moment of exclusive access, which another process opening the same new
  // file may hold; that wait is not covered by the busy handler.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kSqliteBusyTimeoutMs);
  for (;;) {
    const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if (!IsBusy(rc) || std::chrono::steady_clock::now() > deadline) {
      throw StoreError(ErrorText("Cannot open database"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Execute("PRAGMA synchronous=FULL");
  // Reads come straight from the operating system's cache of the file, which
  // every connection and process shares, instead of being copied into each
  // connection's own small page cache.
  Execute("PRAGMA mmap_size=" + std::to_string(kSqliteMappedBytes));
}

void SqliteDatabase::Execute(const std::string& sql) {
  RequireOwnProcess();
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw StoreError(ErrorText("SQLite error"));
  }
}

bool SqliteDatabase::HasTable(const std::string& table) {
  SqliteStatement statement(*this, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  auto run = statement.Start();
  run.Bind(1, table);
  return run.Step();
}

std::string SqliteDatabase::ErrorText(const std::string& what) const {
  return what + " " + path_ + ": " + sqlite3_errmsg(db_);
}

SqliteStatement::SqliteStatement(SqliteDatabase& db, const std::string& sql) : db_(db) {
  db.RequireOwnProcess();
  if (sqlite3_prepare_v3(db.handle(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement_,
                         nullptr) != SQLITE_OK) {
    throw StoreError(db.ErrorText("Cannot prepare a statement on"));
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteStatement::Run::~Run() {
  sqlite3_reset(statement_.statement_);
  sqlite3_clear_bindings(statement_.statement_);
}

SqliteStatement::Run& SqliteStatement::Run::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(statement_.statement_, index, value) != SQLITE_OK) {
    throw StoreError(statement_.db_.ErrorText("SQLite error on"));
  }
  return *this;
}

SqliteStatement::Run& SqliteStatement::Run::Bind(int index, const std::string& text) {
  if (sqlite3_bind_text(statement_.statement_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_STATIC) != SQLITE_OK) {
    throw StoreError(statement_.db_.ErrorText("SQLite error on"));
  }
  return *this;
}

SqliteStatement::Run& SqliteStatement::Run::Bind(int index, const uint8_t* data, size_t size) {
  // A null pointer would bind SQL NULL; an empty value must stay an empty blob.
  static const uint8_t kEmpty = 0;
  if (sqlite3_bind_blob64(statement_.statement_, index, size > 0 ? data : &kEmpty, size,
                          SQLITE_STATIC) != SQLITE_OK) {
    throw StoreError(statement_.db_.ErrorText("SQLite error on"));
  }
  return *this;
}

bool SqliteStatement::Run::Step() {
  statement_.db_.RequireOwnProcess();
  const int rc = sqlite3_step(statement_.statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw StoreError(statement_.db_.ErrorText("SQLite error on"));
}

int64_t SqliteStatement::Run::Int64(int column) const {
  return sqlite3_column_int64(statement_.statement_, column);
}

std::string SqliteStatement::Run::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_.statement_, column);
  const int size = sqlite3_column_bytes(statement_.statement_, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

const uint8_t* SqliteStatement::Run::BlobData(int column) const {
  return static_cast<const uint8_t*>(sqlite3_column_blob(statement_.statement_, column));
}

size_t SqliteStatement::Run::BlobSize(int column) const {
  return static_cast<size_t>(sqlite3_column_bytes(statement_.statement_, column));
}

Bytes SqliteStatement::Run::Blob(int column) const {
  const uint8_t* data = BlobData(column);  // before the size, as SQLite asks
  return data == nullptr ? Bytes() : Bytes(data, data + BlobSize(column));
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db, Kind kind) : db_(db) {
  db_.Execute(kind == Kind::kWrite ? "BEGIN IMMEDIATE" : "BEGIN");
}

SqliteTransaction::~SqliteTransaction() {
  // SQLite rolls some failures back by itself; only an open transaction is undone.
  if (open_ && sqlite3_get_autocommit(db_.handle()) == 0) {
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void SqliteTransaction::Commit() {
  db_.Execute("COMMIT");
  open_ = false;
}

}  // namespace zorvex::internal::backing_store
