/*
 * Shuts down connections whose deadline has passed. The server's callbacks set and clear deadlines
 * in a map under one mutex, and a watcher thread sleeps until the earliest of them. Started must
 * come first for a connection, since the other calls ignore one that is not in the map, and Closed
 * gives its descriptor back.
 */
#include "gateway/deadlines.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway {

// The thread starts last, because watcher_ is declared after the members that Watch uses.
TDeadlines::TDeadlines(std::chrono::seconds limit) : limit_(limit), watcher_([this] { Watch(); }) {}

TDeadlines::~TDeadlines() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the watcher cannot miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined before the sockets are closed, as the watcher may still be using them.
  watcher_.join();
  for (const auto& [connection, entry] : connections_) ::close(entry.Socket);
}

void TDeadlines::Started(const void* connection, int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // Without a copy the connection has only libmicrohttpd's time-out of silence.
  if (copy < 0) return;
  {
    std::lock_guard lock(mutex_);
    connections_[connection] = {copy, TClock::now() + limit_};
  }
  changed_.notify_all();
}

void TDeadlines::Received(const void* connection) {
  std::lock_guard lock(mutex_);
  // Nobody is woken: the watcher at worst wakes at the old time, finds no deadline and sleeps
  // again.
  if (const auto found = connections_.find(connection); found != connections_.end()) found->second.Deadline.reset();
}

void TDeadlines::Answered(const void* connection) {
  {
    std::lock_guard lock(mutex_);
    const auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    found->second.Deadline = TClock::now() + limit_;
  }
  // The watcher may be waiting without a time, so it must be woken to see the new deadline.
  changed_.notify_all();
}

void TDeadlines::Closed(const void* connection) {
  // Held over close and erase, so the watcher cannot shut down a number that has since gone to
  // another socket.
  std::lock_guard lock(mutex_);
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  ::close(found->second.Socket);
  connections_.erase(found);
}

void TDeadlines::Watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::optional<TClock::time_point> next;
    const auto now = TClock::now();
    for (auto& [connection, entry] : connections_) {
      if (!entry.Deadline) continue;
      if (*entry.Deadline <= now) {
        // Both directions: the connection's thread sees the end at once.
        ::shutdown(entry.Socket, SHUT_RDWR);
        // The entry stays until Closed, but later rounds skip it.
        entry.Deadline.reset();
      } else if (!next || *entry.Deadline < *next) {
        next = entry.Deadline;
      }
    }
    if (next) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace gateway
