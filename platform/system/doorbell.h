#pragma once
// A doorbell: an eventfd that one side rings and a waiting side polls for
// POLLIN and empties. Ringing is safe from any thread and from a signal
// handler; a full counter is already readable, so a ring is never lost.

class TDoorbell {
 public:
  /// Throws std::system_error when no descriptor can be had.
  TDoorbell();
  ~TDoorbell();
  TDoorbell(const TDoorbell&) = delete;
  TDoorbell& operator=(const TDoorbell&) = delete;

  /// The descriptor to poll; readable from a ring until it is drained.
  int Descriptor() const { return fd_; }
  void Ring() const;
  void Drain() const;

 private:
  const int fd_;
};

/// Empties a non-blocking eventfd or timerfd counter; an empty one is left as it is.
void DrainCounter(int fd);
