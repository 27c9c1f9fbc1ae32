// The line-event handlers, the driver's event mask and the dispatch.

#include "comport/comthread.h"
#include "comport/zcomport.h"
#include "platform/classlib/application.h"

namespace {

constexpr DWORD kEventBits[ceCount] = {EV_BREAK,  EV_CTS,    EV_DSR,    EV_ERR,  EV_EVENT1,
                                       EV_EVENT2, EV_PERR,   EV_RING,   EV_RLSD, EV_RX80FULL,
                                       EV_RXCHAR, EV_RXFLAG, EV_TXEMPTY};

}  // namespace

bool TzCustomComPort::Assigned(TComEvent event) const {
  return event == ceLineError ? static_cast<bool>(on_line_error_)
                              : static_cast<bool>(handlers_[event]);
}

void TzCustomComPort::SetLineHandler(TComEvent event, const TNotifyEvent& handler) {
  if (handlers_[event] == handler) return;
  handlers_[event] = handler;
  UpdateEventMask();
}

void TzCustomComPort::SetOnLineError(const TLineErrorEvent& handler) {
  if (on_line_error_ == handler) return;
  on_line_error_ = handler;
  UpdateEventMask();
}

// Parking comes before the mask is emptied and waking after a mask that is
// not empty has been set, so the thread waits only while there is something
// to wait for.
void TzCustomComPort::UpdateEventMask() {
  if (!Live()) return;
  DWORD mask = 0;
  for (int event = 0; event < ceCount; ++event) {
    if (Assigned(static_cast<TComEvent>(event))) mask |= kEventBits[event];
  }
  if (mask == 0 && !thread_->ParkRequested()) thread_->RequestPark();
  CheckResult(SetCommMask(handle_, mask));
  if (mask != 0 && thread_->ParkRequested()) thread_->Resume();
}

void TzCustomComPort::WaitForEvent() {
  const bool waited = WaitCommEvent(handle_, &event_set_, nullptr);
  if (thread_->Terminated()) return;
  if (!waited) {
    // The device went away (or the mask was just emptied): the set holds the
    // previous wait's events, and a new wait would fail at once. The thread
    // parks until a new mask wakes it or the port closes.
    event_set_ = 0;
    thread_->RequestPark();
    return;
  }
  if (event_set_ == 0) return;  // a wait ended by a new mask
  if (synchronize_events_) {
    thread_->Synchronize([this] { DispatchEvents(); });
  } else {
    DispatchEvents();
  }
}

void TzCustomComPort::DispatchEvents() {
  try {
    for (int row = 0; row < ceCount; ++row) {
      const auto event = static_cast<TComEvent>(row);
      if (!(event_set_ & kEventBits[row]) || !Assigned(event)) continue;
      if (event == ceLineError) {
        on_line_error_(this, LineErrors());
      } else {
        handlers_[row](this);
      }
    }
  } catch (const Exception& e) {
    // Without an application object there is nobody to show it to.
    if (Application) Application->HandleException(e);
  }
}
