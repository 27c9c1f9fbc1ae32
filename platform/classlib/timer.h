#pragma once
// A timer that fires its handler from the application's message loop.

#include <cstdint>

#include "platform/classlib/classes.h"

class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t interval);
  const TNotifyEvent& OnTimer() const { return on_timer_; }
  void SetOnTimer(const TNotifyEvent& handler) { on_timer_ = handler; }

  /// True when the interval has run out since the last start or tick.
  bool Due() const;
  /// Milliseconds until the next tick; -1 when the timer does not run.
  int Remaining() const;
  /// Restarts the count and calls the handler.
  void Fire();

 private:
  void Restart();

  bool enabled_ = true;
  uint32_t interval_ = 1000;
  uint32_t started_ = 0;
  TNotifyEvent on_timer_;
};
