#pragma once
// One connection to PostgreSQL through libpq, and the results of its
// statements. Statements take their values as parameters only (text), never
// spliced into the SQL.

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace queue::pg {

/// A statement's result: rows of text values, or the reason it failed.
class TResult {
 public:
  TResult() = default;
  explicit TResult(pg_result* result);

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  /// The statement's SQLSTATE ("40001", "23505"), "" when it succeeded or none came.
  const std::string& State() const { return state_; }
  int Rows() const;
  /// Row `row`'s value in column `column`; nothing for NULL.
  std::optional<std::string> Value(int row, int column) const;
  /// The same, "" for NULL.
  std::string Text(int row, int column) const { return Value(row, column).value_or(""); }
  /// Rows changed by an UPDATE, INSERT or DELETE.
  long Changed() const;

 private:
  std::shared_ptr<pg_result> result_;
  std::string error_, state_;
};

using TParams = std::vector<std::optional<std::string>>;

class TConnection {
 public:
  /// Not connected.
  TConnection() = default;
  /// Connects to `url` (any connection string libpq takes); Error() says why not.
  explicit TConnection(const std::string& url);
  TConnection(TConnection&&) noexcept;
  TConnection& operator=(TConnection&&) noexcept;
  ~TConnection();

  /// True while the connection is up.
  bool Ok() const;
  /// libpq's last message, one line.
  std::string Error() const;

  /// Runs `sql` with `params` for $1, $2...; without params `sql` may hold
  /// several statements.
  TResult Exec(const std::string& sql, const TParams& params = {});

  /// The socket to wait on for notifications; -1 when not connected.
  int Socket() const;
  /// Reads what the server sent and returns the notifications that came on
  /// any channel listened to; false in `alive` when the connection is lost.
  std::vector<std::string> Notifications(bool& alive);

 private:
  pg_conn* conn_ = nullptr;
};

/// `text` on one line, for a diagnostic: the line break libpq ends its
/// messages with removed, control characters made blanks.
std::string OneLine(std::string text);

}  // namespace queue::pg
