#include "platform/classlib/timer.h"

#include "platform/classlib/application.h"
#include "platform/system/ticks.h"

TTimer::TTimer(TComponent* owner) : TComponent(owner) {
  Restart();
  if (Application) Application->AddTimer(this);
}

TTimer::~TTimer() {
  if (Application) Application->RemoveTimer(this);
}

void TTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled_) Restart();
}

void TTimer::SetInterval(uint32_t interval) {
  if (interval == interval_) return;
  interval_ = interval;
  Restart();
}

bool TTimer::Due() const {
  return enabled_ && interval_ > 0 && on_timer_ && GetTickCount() - started_ >= interval_;
}

int TTimer::Remaining() const {
  if (!enabled_ || interval_ == 0 || !on_timer_) return -1;
  const uint32_t elapsed = GetTickCount() - started_;
  return elapsed >= interval_ ? 0 : static_cast<int>(interval_ - elapsed);
}

void TTimer::Fire() {
  Restart();
  on_timer_(this);
}

void TTimer::Restart() { started_ = GetTickCount(); }
