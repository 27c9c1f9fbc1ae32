#pragma once
// The port's event thread: it waits for line events and has them dispatched.

#include "platform/classlib/thread.h"

class TzCustomComPort;

class TComThread : public TThread {
 public:
  /// Starts the thread at time-critical priority (where permitted) and
  /// returns once it has parked itself, before its first wait. Throws
  /// std::system_error when no thread can be created.
  explicit TComThread(TzCustomComPort* port);
  ~TComThread() override;

 protected:
  void Execute() override;

 private:
  TzCustomComPort* port_;
};
