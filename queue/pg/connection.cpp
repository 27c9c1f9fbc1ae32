/*
 * Wraps a libpq connection and its results so that both are freed by their owners and failures are
 * read as text instead of thrown. Exec() passes what libpq returns to a TResult, which sorts it
 * into success or an error with its SQLSTATE. Notifications() shares the same connection, so one
 * thread at a time may use a TConnection.
 */
#include "queue/pg/connection.h"

#include <libpq-fe.h>

#include <utility>

namespace queue::pg {

// Takes ownership of `result`: copies of a TResult share it and the last one clears it. A null
// result counts as a failure.
TResult::TResult(pg_result* result) : result_(result, PQclear) {
  const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
  error_ = result ? OneLine(PQresultErrorMessage(result)) : "no result from the server";
  // Ok() looks only at error_, so a failure must not leave it empty.
  if (error_.empty()) error_ = "the statement failed";
  // A failure found by libpq itself, such as a lost connection, carries no SQLSTATE, and state_
  // stays empty.
  if (const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr) state_ = state;
}

int TResult::Rows() const { return result_ ? PQntuples(result_.get()) : 0; }

std::optional<std::string> TResult::Value(int row, int column) const {
  if (!result_ || row >= PQntuples(result_.get()) || column >= PQnfields(result_.get())) return std::nullopt;
  if (PQgetisnull(result_.get(), row, column)) return std::nullopt;
  return std::string(PQgetvalue(result_.get(), row, column), PQgetlength(result_.get(), row, column));
}

long TResult::Changed() const {
  if (!result_) return 0;
  const char* count = PQcmdTuples(result_.get());
  // A statement that counts no rows, such as CREATE TABLE, gives an empty string, on which stol
  // would throw.
  return count && *count ? std::stol(count) : 0;
}

TConnection::TConnection(const std::string& url) {
  // Defaults that `url` may override: a database cut off by a firewall that
  // drops packets fails a statement within seconds instead of holding the
  // worker for the system's TCP time-outs (a quarter of an hour).
  const char* const keywords[] = {"connect_timeout", "tcp_user_timeout", "keepalives", "keepalives_idle",
                                  "keepalives_interval", "keepalives_count", "dbname", nullptr};
  // Matched to keywords by position. tcp_user_timeout is in milliseconds (10000 is 10 s), the
  // others in seconds or counts. With the final 1 libpq expands dbname as a connection string, and
  // the last setting of a keyword wins, so `url` must stay last to override the defaults.
  const char* const values[] = {"10", "10000", "1", "10", "5", "2", url.c_str(), nullptr};
  conn_ = PQconnectdbParams(keywords, values, 1);
}

TConnection::TConnection(TConnection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

TConnection& TConnection::operator=(TConnection&& other) noexcept {
  // Without this test, assigning an object to itself would close its connection and keep the dead
  // pointer.
  if (this != &other) {
    if (conn_) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

TConnection::~TConnection() {
  if (conn_) PQfinish(conn_);
}

bool TConnection::Ok() const { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

std::string TConnection::Error() const {
  if (!conn_) return "no connection";
  std::string text = OneLine(PQerrorMessage(conn_));
  return text.empty() ? "the connection is down" : text;
}

TResult TConnection::Exec(const std::string& sql, const TParams& params) {
  if (!conn_) return TResult(nullptr);
  // Without values, one text may hold several statements (the schema's steps).
  if (params.empty()) return TResult(PQexec(conn_, sql.c_str()));
  // Holds pointers into `params`, which outlives the blocking call below. A null pointer is sent
  // as SQL NULL, distinct from an empty string.
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& param : params) values.push_back(param ? param->c_str() : nullptr);
  return TResult(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                              nullptr, 0));
}

int TConnection::Socket() const { return conn_ ? PQsocket(conn_) : -1; }

std::vector<std::string> TConnection::Notifications(bool& alive) {
  std::vector<std::string> channels;
  alive = conn_ && PQconsumeInput(conn_) == 1 && PQstatus(conn_) == CONNECTION_OK;
  if (!conn_) return channels;
  // Notifications already queued are returned even when the connection has just been lost, so
  // `alive` must be checked separately. Each one is libpq's allocation and is freed here.
  while (PGnotify* notify = PQnotifies(conn_)) {
    channels.emplace_back(notify->relname);
    PQfreemem(notify);
  }
  return channels;
}

std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    // The cast keeps UTF-8 intact: where char is signed, bytes from 0x80 up would be negative and
    // pass for control characters. "a\nb\n" becomes "a b".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

}  // namespace queue::pg
