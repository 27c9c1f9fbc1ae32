#pragma once
// A time limit on each request of a connection: the connection has `limit`
// seconds from its start, or from the end of its last answer, to send a
// request whole. libmicrohttpd's own time-out counts silence only, so a
// client that sends a byte a second would hold its connection for ever.
// One thread waits for the earliest deadline (and for nothing when there is
// none) and shuts the late connection's socket down, which ends it.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace gateway {

class TDeadlines {
 public:
  explicit TDeadlines(std::chrono::seconds limit);
  ~TDeadlines();
  TDeadlines(const TDeadlines&) = delete;
  TDeadlines& operator=(const TDeadlines&) = delete;

  /// A connection begins on socket `fd`: it has the limit for its first request.
  void Started(const void* connection, int fd);
  /// Its request has arrived whole: no limit while it is answered.
  void Received(const void* connection);
  /// Its answer is sent: the limit again, for the next request.
  void Answered(const void* connection);
  void Closed(const void* connection);

 private:
  using TClock = std::chrono::steady_clock;
  struct TConnection {
    int Socket = -1;  // a duplicate of the connection's, so it cannot be reused under us
    std::optional<TClock::time_point> Deadline;
  };
  void Watch();

  std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<const void*, TConnection> connections_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace gateway
