// The modem dialogue: write a command, then wait until an expected text shows
// up in what came back, while the application keeps handling its messages.
#include <array>

#include "comport/zcomport.h"
#include "platform/classlib/application.h"
#include "platform/system/ticks.h"
#include "sms/nvlsms.h"

namespace {

// The wait loop of the send-and-wait operations and `Pause`, from the instant
// `start` of the tick counter. `decided` is the
// search of one cycle; it sees `ReceivedText` as the messages just handled left it.
// When a cycle handled nothing, the loop blocks until the next message or the
// end of its limit instead of spinning: nothing else can change meanwhile.
template <typename Search>
void WaitLoop(uint32_t start, int64_t limit, Search decided) {
  for (;;) {
    const bool handled = Application->ProcessMessages();
    const uint32_t now = GetTickCount();
    if (start > now) start = now;  // the counter wrapped: the limit runs again
    if (Application->Terminated()) return;
    if (decided()) return;
    const uint32_t elapsed = now - start;
    if (static_cast<int64_t>(elapsed) > limit) return;
    if (!handled) Application->IdleWait(static_cast<uint32_t>(limit - elapsed + 1));
  }
}

// Seconds to milliseconds in signed 32-bit arithmetic, wrapping as the
// original counter arithmetic does.
int64_t SecondsLimit(int32_t time_out) {
  return static_cast<int32_t>(static_cast<uint32_t>(time_out) * 1000u);
}

}  // namespace

// Line noise must not make the text grow without end: past twice the kept
// tail it drops its oldest bytes, so that the memory a call uses stays flat.
void TNvlSms::PortRxChar(TObject*) {
  if (!CallPort || !CallPort->Active()) return;
  ReceivedText += CallPort->ReadStr();
  if (ReceivedText.size() > 2 * kReceivedTextKept) {
    ReceivedText.erase(0, ReceivedText.size() - kReceivedTextKept);
  }
}

bool TNvlSms::SendAndWait(const std::string& command, const std::string& expected,
                          int32_t time_out) {
  const bool found = WriteAndAwait(command, expected, time_out);
  Pause(100);
  return found;
}

bool TNvlSms::WriteAndAwait(const std::string& command, const std::string& expected,
                            int32_t time_out) {
  if (!command.empty()) {
    ReceivedText.clear();
    CallPort->WriteStr(command);
  }
  bool found = false;
  WaitLoop(GetTickCount(), SecondsLimit(time_out), [&] { return found = Received(expected); });
  return found;
}

int32_t TNvlSms::SendAndWaitAny(const std::string& command, const std::string& expected1,
                                const std::string& expected2, const std::string& expected3,
                                const std::string& expected4, const std::string& expected5,
                                const std::string& expected6, int32_t time_out) {
  ReceivedText.clear();
  CallPort->WriteStr(command);
  const std::array<const std::string*, 6> expected = {&expected1, &expected2, &expected3,
                                                      &expected4, &expected5, &expected6};
  int32_t result = 0;
  WaitLoop(GetTickCount(), SecondsLimit(time_out), [&] {
    // Each text found overwrites the result, so the highest number wins.
    for (size_t i = 0; i < expected.size(); ++i) {
      if (Received(*expected[i])) result = static_cast<int32_t>(i + 1);
    }
    return result != 0;
  });
  Pause(100);
  return result;
}

void TNvlSms::Pause(int32_t milliseconds) { PauseFrom(GetTickCount(), milliseconds); }

void TNvlSms::PauseFrom(uint32_t start, int64_t milliseconds) {
  WaitLoop(start, milliseconds, [] { return false; });
}

bool TNvlSms::Received(const std::string& expected) {
  return !expected.empty() && ReceivedText.find(expected) != std::string::npos;
}

void TNvlSms::ClosePort() {
  bool success = true;
  try {
    if (CallPort->OnRxChar()) CallPort->SetOnRxChar(TNotifyEvent());
    CallPort->FlowControl()->SetDTR(dcDisable);
    Pause(100);
    if (CallPort->Active()) CallPort->SetActive(false);
  } catch (...) {
    // Whatever failed, the call only reports that the port could not be closed.
    success = false;
  }
  if (success) {
    Notify(sSending, "Le port de communication est ferm\xE9");
  } else {
    Notify(sError, "Impossible de fermer le port de communication");
  }
  Pause(500);
}

std::string TNvlSms::ComLibVersion() {
  auto* port = new TzComPort(this);
  const std::string about = port->About();
  delete port;
  return about;
}
