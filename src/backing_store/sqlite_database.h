// SqliteDatabase: one connection to a database file, set up the way the file
// stores rely on: a write-ahead log (readers never block the writer, several
// processes share one file), a full sync at every commit (what a call
// acknowledged survives a crash of the process or of the machine), and a busy
// timeout (a writer waits for another process's lock instead of failing).
// SqliteStatement and SqliteTransaction work on it.
//
// Ownership: the database owns its connection; statements and transactions
// borrow it and must not outlive it. Thread safety: one thread at a time per
// connection, and only in the process that opened it (OwningProcess): a forked
// child's statements throw and its destruction leaves the file alone. Failures
// throw StoreError carrying SQLite's message; nothing here logs (the store that
// handles the failure does).
#ifndef ZORVEX_BACKING_STORE_SQLITE_DATABASE_H_
#define ZORVEX_BACKING_STORE_SQLITE_DATABASE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "backing_store/owning_process.h"
#include "base/byte_matrix.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zorvex::internal::backing_store {

// How long a statement waits for another connection's lock before failing
// with "database is locked". Generous: the longest holder is a batch write.
inline constexpr int kSqliteBusyTimeoutMs = 30000;
// How much of the file reads may map into memory (address space, not memory).
inline constexpr int64_t kSqliteMappedBytes = int64_t{1} << 30;

class SqliteDatabase {
 public:
  // Opens `path` (made absolute against the current directory), creating the
  // file and its folders when missing. Throws std::runtime_error, leaving the
  // file as it was, when a folder cannot be created, the path is a folder, the
  // file is read-only, or it is not a database.
  static std::unique_ptr<SqliteDatabase> OpenForWriting(const std::string& path);
  // Opens an existing file without creating anything; null when there is no
  // file at `path`.
  static std::unique_ptr<SqliteDatabase> OpenExisting(const std::string& path);

  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Runs one or more statements that return no rows.
  void Execute(const std::string& sql);
  // Whether the file holds a table of that name.
  bool HasTable(const std::string& table);
  // The connection's last error, prefixed with the file's path.
  std::string ErrorText(const std::string& what) const;

  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }
  // Throws StoreError in a process other than the one that opened the file.
  void RequireOwnProcess() const { owner_.Require("SQLite"); }

 private:
  SqliteDatabase(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  void SetUpForWriting();

  std::string path_;
  sqlite3* db_;
  OwningProcess owner_;
};

// A statement prepared once and reused; Start() binds and steps it, and the
// Run it returns resets the statement when it ends, so no statement keeps a
// read snapshot open between calls.
class SqliteStatement {
 public:
  class Run {
   public:
    explicit Run(SqliteStatement& statement) : statement_(statement) {}
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Parameters are numbered from 1. Text and blobs are not copied: they must
    // stay alive until the Run ends.
    Run& Bind(int index, int64_t value);
    Run& Bind(int index, const std::string& text);
    Run& Bind(int index, const uint8_t* data, size_t size);
    Run& Bind(int index, const Bytes& value) { return Bind(index, value.data(), value.size()); }
    // Advances to the next row: false when there is none. Throws on failure.
    bool Step();
    int64_t Int64(int column) const;
    std::string Text(int column) const;
    // A blob column of the current row, valid until the next Step.
    const uint8_t* BlobData(int column) const;
    size_t BlobSize(int column) const;
    Bytes Blob(int column) const;

   private:
    SqliteStatement& statement_;
  };

  SqliteStatement(SqliteDatabase& db, const std::string& sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  Run Start() { return Run(*this); }

 private:
  SqliteDatabase& db_;
  sqlite3_stmt* statement_ = nullptr;
};

// A transaction that rolls back unless committed. kWrite takes the file's
// write lock at once (waiting up to the busy timeout), so a transaction that
// reads before it writes cannot lose a race halfway; kRead sees one snapshot.
class SqliteTransaction {
 public:
  enum class Kind { kRead, kWrite };
  SqliteTransaction(SqliteDatabase& db, Kind kind);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  void Commit();

 private:
  SqliteDatabase& db_;
  bool open_ = true;
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_SQLITE_DATABASE_H_
