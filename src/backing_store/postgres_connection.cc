#include "backing_store/postgres_connection.h"
#include "backing_store/store_error.h"

#include <cstring>
#include <stdexcept>

#include "base/logger.h"

namespace zorvex::internal::backing_store {
namespace {

// Binary values of zero bytes still need a non-null pointer: null means NULL.
constexpr char kNoBytes[] = "";

std::string TrimmedMessage(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void AppendInt32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

bool Succeeded(const PgResult& result) { return result.command_ok() || result.tuples_ok(); }

// Server notices go to the log, never to standard error.
void LogNotice(void*, const char* message) {
  zorvex::Logger::CurrentLogger().Warning("Postgres notice: " + TrimmedMessage(message));
}

// libpq quotes the part of a connection string it cannot parse, and that part
// may well be a password: such a string is refused with a message of our own
// before libpq sees it.
PGconn* ConnectParsed(const std::string& connection_string) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &error);
  if (options == nullptr) {
    if (error != nullptr) PQfreemem(error);
    throw StoreError(
        "The PostgreSQL connection string is neither key=value pairs nor a postgresql:// URI.");
  }
  PQconninfoFree(options);
  return PQconnectdb(connection_string.c_str());
}

}  // namespace

void PgParams::AddText(std::string text) {
  owned_.push_back(std::move(text));
  AddBorrowedText(owned_.back().c_str());
}

void PgParams::AddBorrowedText(const char* text) {
  values_.push_back(text);
  lengths_.push_back(0);
  formats_.push_back(0);
  types_.push_back(0);
}

void PgParams::AddBinary(const uint8_t* data, size_t size, Oid type) {
  values_.push_back(size == 0 ? kNoBytes : reinterpret_cast<const char*>(data));
  lengths_.push_back(static_cast<int>(size));
  formats_.push_back(1);
  types_.push_back(type);
}

void PgArray::Clear() {
  elements_.clear();
  count_ = 0;
}

void PgArray::Add(const void* data, size_t size) {
  AppendInt32(elements_, static_cast<uint32_t>(size));
  const auto* bytes = static_cast<const uint8_t*>(data);
  elements_.insert(elements_.end(), bytes, bytes + size);
  ++count_;
}

const std::vector<uint8_t>& PgArray::Finish() {
  // Dimensions, has-null flag, element type, then length and lower bound of the one dimension.
  buffer_.clear();
  AppendInt32(buffer_, count_ > 0 ? 1 : 0);
  AppendInt32(buffer_, 0);
  AppendInt32(buffer_, element_type_);
  if (count_ > 0) {
    AppendInt32(buffer_, static_cast<uint32_t>(count_));
    AppendInt32(buffer_, 1);
  }
  buffer_.insert(buffer_.end(), elements_.begin(), elements_.end());
  return buffer_;
}

std::string PgResult::sqlstate() const {
  if (!result_) return "";
  const char* state = PQresultErrorField(result_.get(), PG_DIAG_SQLSTATE);
  return state != nullptr ? state : "";
}

PostgresConnection::PostgresConnection(const std::string& connection_string)
    : secrets_(connection_string), connection_(ConnectParsed(connection_string)) {
  if (connection_ == nullptr) throw StoreError("out of memory");
  if (PQstatus(connection_) != CONNECTION_OK) {
    const std::string message = ConnectionError();
    PQfinish(connection_);
    connection_ = nullptr;
    throw StoreError(message);
  }
  PQsetNoticeProcessor(connection_, LogNotice, nullptr);
}

PostgresConnection::~PostgresConnection() {
  // In a forked child, PQfinish would end the parent's session: the child
  // leaves the connection as it is.
  if (connection_ != nullptr && owner_.IsCurrent()) PQfinish(connection_);
}

std::string PostgresConnection::ConnectionError() const {
  return secrets_.Redact(TrimmedMessage(PQerrorMessage(connection_)));
}

PgResult PostgresConnection::Checked(PGresult* result) {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return PgResult(result, "");
  std::string error = result ? TrimmedMessage(PQresultErrorMessage(result)) : "";
  if (error.empty()) error = TrimmedMessage(PQerrorMessage(connection_));
  return PgResult(result, secrets_.Redact(std::move(error)));
}

PgResult PostgresConnection::Send(const std::string& sql, const PgParams& params,
                                  bool binary_result) {
  return Checked(PQexecParams(connection_, sql.c_str(), params.count(), params.types(),
                              params.values(), params.lengths(), params.formats(),
                              binary_result ? 1 : 0));
}

PgResult PostgresConnection::SendPrepared(const std::string& sql, const PgParams& params,
                                          bool binary_result) {
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    const std::string name = "zv_statement_" + std::to_string(prepared_.size());
    PgResult made = Checked(
        PQprepare(connection_, name.c_str(), sql.c_str(), params.count(), params.types()));
    if (!made.command_ok()) return made;
    found = prepared_.emplace(sql, name).first;
  }
  return Checked(PQexecPrepared(connection_, found->second.c_str(), params.count(),
                                params.values(), params.lengths(), params.formats(),
                                binary_result ? 1 : 0));
}

bool PostgresConnection::Reconnect() {
  // A failed reset is reported by the caller, with the statement it stopped.
  zorvex::Logger& log = zorvex::Logger::CurrentLogger();
  log.Warning("Postgres connection lost; reconnecting");
  PQreset(connection_);
  prepared_.clear();  // a new session knows none of them
  if (Broken()) return false;
  log.Info("Reconnected to Postgres");
  return true;
}

template <typename SendOnce>
PgResult PostgresConnection::WithRecovery(SendOnce&& send) {
  owner_.Require("PostgreSQL");
  if (in_transaction_) return send();
  bool reconnected = false;
  if (Broken()) {
    if (!Reconnect()) return PgResult(nullptr, ConnectionError());
    reconnected = true;
  }
  PgResult result = send();
  if (Succeeded(result) || !Broken() || reconnected) return result;
  if (!Reconnect()) return PgResult(nullptr, ConnectionError());
  return send();
}

PgResult PostgresConnection::Exec(const std::string& sql, const PgParams& params,
                                  bool binary_result) {
  return WithRecovery([&] { return Send(sql, params, binary_result); });
}

PgResult PostgresConnection::ExecPrepared(const std::string& sql, const PgParams& params,
                                          bool binary_result) {
  return WithRecovery([&] { return SendPrepared(sql, params, binary_result); });
}

PgResult PostgresConnection::Begin() {
  PgResult result = Exec("BEGIN");
  in_transaction_ = result.command_ok();
  return result;
}

PgResult PostgresConnection::Commit() {
  PgResult result = Exec("COMMIT");
  in_transaction_ = false;
  return result;
}

void PostgresConnection::Rollback() {
  if (!in_transaction_ || !owner_.IsCurrent()) return;
  in_transaction_ = false;
  if (!Broken()) Send("ROLLBACK", PgParams(), false);
}

}  // namespace zorvex::internal::backing_store
