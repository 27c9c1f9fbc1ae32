#pragma once
// The SMS component: a progress bar that holds the recipient, the message and
// the modem settings, carries out one call to the SMS server and reports each
// step through `OnNotification`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "comport/comsettings.h"
#include "platform/classlib/controls.h"
#include "platform/classlib/events.h"
#include "platform/system/diagnostics.h"
#include "sms/call_step.h"

class TzComPort;
class TzCustomComPort;

enum TState : uint8_t { sNotSent, sSending, sSent, sError };

/// The line speeds: the serial port's own list, so that a value passes to
/// the port unchanged, by its ordinal (brDefault, br110, ... br256000).
using TBaudRate = TcBaudRate;

/// The line settings that a call gives its port: `baud`, 7 data bits, even
/// parity, DTR on, RTS handshake, no XON/XOFF, an input buffer of 8192 bytes
/// and reads that return at once with what has come in.
void SetCallLineSettings(TzCustomComPort& port, TBaudRate baud);

/// Progress and error event: (Sender, TheState, NotificationMessage).
using TNotificationEvent = TEvent<TObject*, TState, std::string>;

class TNvlSms : public TProgressBar {
 public:
  explicit TNvlSms(TComponent* owner);

  const std::string& About() const { return about_; }
  /// The value written is dropped: `About` keeps the identification text.
  void SetAbout(const std::string& value);
  /// The serial port component's identification text, read afresh each time.
  std::string ComLibVersion();
  void SetComLibVersion(const std::string& value);
  TBaudRate Baud() const { return baud_; }
  void SetBaud(TBaudRate baud) { baud_ = baud; }
  const std::string& Port() const { return port_; }
  void SetPort(const std::string& port) { port_ = port; }
  const std::string& PrefixString() const { return prefix_string_; }
  void SetPrefixString(const std::string& prefix) { prefix_string_ = prefix; }
  const std::string& InitString() const { return init_string_; }
  void SetInitString(const std::string& init) { init_string_ = init; }
  const std::string& Text() const { return text_; }
  /// Returns `State` to `sNotSent`, then stores the text unchanged.
  void SetText(const std::string& text);
  const std::string& SendTo() const { return send_to_; }
  /// Keeps the recipient only when it passes the recipient rules.
  void SetSendTo(const std::string& recipient);
  TState State() const { return state_; }
  const TNotificationEvent& OnNotification() const { return on_notification_; }
  void SetOnNotification(const TNotificationEvent& handler) { on_notification_ = handler; }

  /// Reports one message through `OnNotification`, when it is set.
  virtual void Notify(TState the_state, const std::string& notification_message);

  /// Runs one whole call to the server; leaves `sSent` or `sError` in `State`.
  void Send();

  /// Where the running or last call stands or ended; csCheck before any.
  TCallStep Step() const { return step_; }
  /// True once the last call began to send the first part of the message:
  /// from then on the server may have it, so a failure or a stop can no
  /// longer mean that nothing of it was sent.
  bool FirstPartBegun() const { return first_part_begun_; }

  /// Why the last call failed or what it could not keep (UTF-8, escaped):
  /// the causes that call noted, and none before it began.
  TCauseLog& Causes() { return causes_; }

  // The modem dialogue, on the port of the running call.
  void PortRxChar(TObject* sender);
  bool SendAndWait(const std::string& command, const std::string& expected, int32_t time_out);
  int32_t SendAndWaitAny(const std::string& command, const std::string& expected1,
                         const std::string& expected2, const std::string& expected3,
                         const std::string& expected4, const std::string& expected5,
                         const std::string& expected6, int32_t time_out);
  void Pause(int32_t milliseconds);
  void ClosePort();

 private:
  void SetUpCallPort();
  /// Moves the bar to step `position` (1 to 11) and notes it as the step.
  void EnterStep(int position);
  void RunCall(const std::string& encoded);
  /// Moves the bar, reports the step and does its work: true when it succeeded.
  bool DoStep(int position, const std::string& progress, const std::function<bool()>& work);
  /// Ends the sequence after a step: its failure notification unless it
  /// succeeded, `sError`, and the line released.
  void StopCall(int position, bool succeeded, const std::string& failure);
  /// A step done; on failure or a close request the sequence stops, false.
  bool RunStep(int position, const std::string& progress, const std::function<bool()>& work,
               const std::string& failure);
  /// Notes why step `position` failed, unless its work raised (which noted
  /// the exception's cause).
  void NoteStepCause(int position);
  void NoteCloseRequest();
  /// Notes why `Send` has no message or no recipient to send.
  void NoteMissingTextOrRecipient();
  /// A step that writes `command` and waits for `expected`.
  bool Exchange(int position, const std::string& progress, const std::string& command,
                const std::string& expected, int32_t time_out, const std::string& failure);
  void Succeed(const std::string& success, int32_t pause);
  /// `SendAndWait` without the short pause that ends it, for a step that acts
  /// on the answer at once.
  bool WriteAndAwait(const std::string& command, const std::string& expected, int32_t time_out);
  /// `Pause`, counted from `start` instead of from now.
  void PauseFrom(uint32_t start, int64_t milliseconds);
  /// Whether `expected` is in `ReceivedText`, by the waits' own search.
  static bool Received(const std::string& expected);

  TCauseLog causes_;          // the running or last call's
  bool step_raised_ = false;  // the running step's work raised
  std::string refused_send_to_;  // the recipient last written, when it was refused
  TCallStep step_ = csCheck;
  bool first_part_begun_ = false;
  std::string about_;
  TBaudRate baud_ = br1200;
  std::string port_;
  std::string prefix_string_;
  std::string init_string_;
  std::string text_;
  std::string send_to_;
  TState state_ = sNotSent;
  TNotificationEvent on_notification_;
};

/// The port of the running call; one call at a time in the process.
extern TzComPort* CallPort;
/// Everything received from `CallPort` since it was last emptied, as far
/// as its last `kReceivedTextKept` bytes at least and twice as many at most.
extern std::string ReceivedText;
/// Every awaited text is a few bytes, and the server's answer that the token
/// search reads is short: 64 KiB is what a line at 256000 baud carries in
/// more than two seconds, far longer than any wait goes on after its text.
inline constexpr size_t kReceivedTextKept = 64 * 1024;
