// PostgresConnection: one libpq connection with the two things every caller
// needs and libpq leaves to them: recovery from a dropped connection and error
// texts that never show the password.
//
// Recovery: when a statement sent outside a transaction finds the connection
// broken (a server restart, a dropped socket), the connection is reset once
// (libpq's reset, same connection string) and the statement sent again. Only
// statements that are safe to repeat may therefore be sent outside a
// transaction: reads and idempotent writes. Inside a transaction nothing is
// repeated: the statement fails, the server has discarded the transaction,
// and the reset happens before the next statement outside one.
//
// A connection works only in the process that opened it (OwningProcess):
// elsewhere every statement throws StoreError and destruction leaves the
// parent's session alone.
//
// Ownership: the connection owns its PGconn and closes it when destroyed; a
// PgResult owns its PGresult; PgParams borrows the buffers of binary values,
// which must outlive the call. Thread safety: none; one thread at a time.
#ifndef ZORVEX_BACKING_STORE_POSTGRES_CONNECTION_H_
#define ZORVEX_BACKING_STORE_POSTGRES_CONNECTION_H_

#include <libpq-fe.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backing_store/connection_secrets.h"
#include "backing_store/owning_process.h"

namespace zorvex::internal::backing_store {

// Type identifiers of the server's built-in types that we send in binary.
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kTextArrayOid = 1009;
inline constexpr Oid kByteaArrayOid = 1001;

// Statement parameters. Text values are copied; binary values are borrowed.
class PgParams {
 public:
  void AddText(std::string text);
  // A value in binary format; `type` 0 lets the server infer it. An empty
  // value is sent as zero bytes, not as NULL.
  void AddBinary(const uint8_t* data, size_t size, Oid type = 0);
  // Borrows `text`, which must be NUL-terminated and outlive the call.
  void AddBorrowedText(const char* text);

  int count() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }
  const Oid* types() const { return types_.data(); }

 private:
  std::deque<std::string> owned_;  // stable addresses for copied texts
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<Oid> types_;
};

// One one-dimensional array parameter in the server's binary array format
// (elements of one type, none NULL), built in one buffer that is reused
// between chunks. Send it with the array type of its element type.
class PgArray {
 public:
  explicit PgArray(Oid element_type) : element_type_(element_type) {}
  void Clear();
  // One element: its binary form, `size` bytes (a text's bytes, a bytea's bytes).
  void Add(const void* data, size_t size);
  // Header plus elements; valid until the next Clear or Add.
  const std::vector<uint8_t>& Finish();

 private:
  Oid element_type_;
  std::vector<uint8_t> elements_;
  std::vector<uint8_t> buffer_;
  int32_t count_ = 0;
};

class PgResult {
 public:
  PgResult() = default;
  PgResult(PGresult* result, std::string error) : result_(result), error_(std::move(error)) {}

  bool command_ok() const { return status() == PGRES_COMMAND_OK; }
  bool tuples_ok() const { return status() == PGRES_TUPLES_OK; }
  ExecStatusType status() const {
    return result_ ? PQresultStatus(result_.get()) : PGRES_FATAL_ERROR;
  }
  // The failure's text (libpq's message, password masked, no trailing newline);
  // empty when the statement succeeded.
  const std::string& error() const { return error_; }
  // The five-character SQLSTATE of a failure, or "".
  std::string sqlstate() const;

  int rows() const { return result_ ? PQntuples(result_.get()) : 0; }
  int columns() const { return result_ ? PQnfields(result_.get()) : 0; }
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column); }
  const char* value(int row, int column) const { return PQgetvalue(result_.get(), row, column); }
  int length(int row, int column) const { return PQgetlength(result_.get(), row, column); }
  std::string text(int row, int column) const {
    return std::string(value(row, column), length(row, column));
  }

 private:
  struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, Clear> result_;
  std::string error_;
};

class PostgresConnection {
 public:
  // Connects. Failure throws StoreError: for a string libpq cannot parse a
  // message of ours (libpq's would quote the string), otherwise libpq's
  // message with the password masked (callers add their own prefix).
  explicit PostgresConnection(const std::string& connection_string);
  ~PostgresConnection();
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;

  // Sends one statement with PQexecParams and returns its result whatever its
  // status. Results come in binary format when `binary_result`, else text.
  PgResult Exec(const std::string& sql, const PgParams& params = PgParams(),
                bool binary_result = false);
  // The same for a statement sent again and again: the server parses and
  // plans it once per session (PQprepare on first use, after a reset again),
  // then only binds the parameters. The parameter types of the first use hold
  // for every later one.
  PgResult ExecPrepared(const std::string& sql, const PgParams& params,
                        bool binary_result = false);

  // BEGIN (repeated after a reset like any statement outside a transaction).
  PgResult Begin();
  PgResult Commit();
  // Best effort: a transaction the server already discarded needs nothing.
  void Rollback();
  bool in_transaction() const { return in_transaction_; }

  const ConnectionSecrets& secrets() const { return secrets_; }
  // The server process serving this connection (tests use it to break it).
  int backend_pid() const { return PQbackendPID(connection_); }

 private:
  // The recovery rule above around `send`, which sends one statement.
  template <typename SendOnce>
  PgResult WithRecovery(SendOnce&& send);
  PgResult Send(const std::string& sql, const PgParams& params, bool binary_result);
  PgResult SendPrepared(const std::string& sql, const PgParams& params, bool binary_result);
  // A result as Send returns it: empty error text on success, else the
  // server's message with the password masked.
  PgResult Checked(PGresult* result);
  bool Broken() const { return PQstatus(connection_) == CONNECTION_BAD; }
  // Resets the connection; false when the server could not be reached again.
  bool Reconnect();
  std::string ConnectionError() const;

  ConnectionSecrets secrets_;
  OwningProcess owner_;
  PGconn* connection_ = nullptr;
  bool in_transaction_ = false;
  // Statement text -> its prepared statement's name in the current session.
  std::unordered_map<std::string, std::string> prepared_;
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_POSTGRES_CONNECTION_H_
