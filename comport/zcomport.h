#pragma once
// The serial port component: one serial device with its line settings,
// overlapped reads and writes, error reporting through EComError, and an
// event thread that calls the line-event handlers.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "comport/comsettings.h"
#include "platform/classlib/classes.h"
#include "platform/classlib/events.h"
#include "platform/classlib/sysutils.h"
#include "platform/serial/serial.h"

class TComThread;
class TzCustomComPort;

/// A failed system call (with the system's code and message) or a refusal of
/// the port itself (code 0).
class EComError : public Exception {
 public:
  EComError(uint32_t code, std::string message, TDiagnostic cause = {})
      : Exception(std::move(message)), code_(code), cause_(std::move(cause)) {}
  uint32_t ErrorCode() const { return code_; }
  /// Why, beyond the code, for the diagnostics (UTF-8): the device's open
  /// says what stands in the way; empty when the code says all there is.
  const TDiagnostic& Cause() const { return cause_; }

 private:
  uint32_t code_;
  TDiagnostic cause_;
};

enum TComAction : uint8_t { caRaise, caAbort };

enum TModemStatusValue : uint8_t { msCTS, msDSR, msRing, msRLSD };
using TModemStatus = TSmallSet<TModemStatusValue, uint8_t>;

enum TLineError : uint8_t {
  leBreak,
  leDeviceNotSelected,
  leFrame,
  leIO,
  leMode,
  leOutOfPaper,
  leOverrun,
  leDeviceTimeOut,
  leRxOverflow,
  leParity,
  leTxFull
};
using TLineErrors = TSmallSet<TLineError, uint16_t>;

/// Sender, Buffer, Length, WaitOnCompletion of the notified Read or Write.
using TReadWriteEvent = TEvent<TObject*, const void*, int32_t, bool>;
/// ComPort, E, Action: the handler may set Action to caAbort.
using TComErrorEvent = TEvent<TzCustomComPort*, EComError&, TComAction&>;
/// Sender, LineErrors.
using TLineErrorEvent = TEvent<TObject*, TLineErrors>;

/// The line events in dispatch order.
enum TComEvent : uint8_t {
  ceBreak,
  ceCTSChange,
  ceDSRChange,
  ceLineError,
  ceEvent1,
  ceEvent2,
  cePrinterError,
  ceRing,
  ceRLSDChange,
  ceRx80PercFull,
  ceRxChar,
  ceRxFlag,
  ceTxEmpty,
  ceCount
};

class TzCustomComPort : public TComponent {
 public:
  explicit TzCustomComPort(TComponent* owner);
  ~TzCustomComPort() override;
  void Loaded() override;

  std::string About() const;

  bool Active() const;
  void SetActive(bool value);
  void Open();
  void Close();

  /// Starts an overlapped read of `length` bytes into `buffer`; without
  /// waiting, the buffer must stay valid until the read has finished.
  void Read(void* buffer, int32_t length, bool wait_on_completion);
  /// Starts an overlapped write; the system layer keeps its own copy of the
  /// bytes, so the caller may drop them at once.
  void Write(const void* buffer, int32_t length, bool wait_on_completion);
  /// Every byte waiting in the driver's input queue, in one transfer.
  std::string ReadStr();
  /// Starts writing `text` and returns without waiting.
  void WriteStr(const std::string& text);
  uint32_t InQueCount();
  void PurgeInput();
  void PurgeOutput();
  void WaitForRead();
  void WaitForWrite();
  bool ReadPending() const;
  bool WritePending() const;
  /// The line's error flags, which this query clears.
  TLineErrors LineErrors();
  TModemStatus ModemStatus();

  // The driver updates of each settings group; nothing happens on a closed port.
  void UpdateLineSettings();
  void UpdateBufferSizes();
  void UpdateTimeouts();
  /// Sets the driver's mask to the events with handlers and parks or wakes the thread.
  void UpdateEventMask();
  /// One wait for line events and one dispatch; called by the event thread.
  void WaitForEvent();
  /// Calls the handlers of the events of the last wait, in table order.
  void DispatchEvents();

  TcBaudRate BaudRate() const { return baud_rate_; }
  void SetBaudRate(TcBaudRate value);
  TDataBits DataBits() const { return data_bits_; }
  void SetDataBits(TDataBits value);
  TParity Parity() const { return parity_; }
  void SetParity(TParity value);
  TStopBits StopBits() const { return stop_bits_; }
  void SetStopBits(TStopBits value);
  TOptions Options() const { return options_; }
  void SetOptions(TOptions value);
  TPriorityClass PriorityClass() const { return priority_class_; }
  void SetPriorityClass(TPriorityClass value);
  const std::string& DeviceName() const { return device_name_; }
  void SetDeviceName(const std::string& value);
  bool SynchronizeEvents() const { return synchronize_events_; }
  void SetSynchronizeEvents(bool value);

  TFlowControl* FlowControl() const { return flow_control_.get(); }
  TCharacters* Characters() const { return characters_.get(); }
  TBufferSizes* BufferSizes() const { return buffer_sizes_.get(); }
  TTimeouts* Timeouts() const { return timeouts_.get(); }
  TLineSettings LineSettings() const;

  /// The device handle, INVALID_HANDLE_VALUE while closed.
  HANDLE Handle() const { return handle_; }
  /// The event thread, nullptr while closed.
  TComThread* EventThread() const { return thread_.get(); }

  const TReadWriteEvent& BeforeRead() const { return before_read_; }
  void SetBeforeRead(const TReadWriteEvent& handler) { before_read_ = handler; }
  const TReadWriteEvent& AfterRead() const { return after_read_; }
  void SetAfterRead(const TReadWriteEvent& handler) { after_read_ = handler; }
  const TReadWriteEvent& BeforeWrite() const { return before_write_; }
  void SetBeforeWrite(const TReadWriteEvent& handler) { before_write_ = handler; }
  const TReadWriteEvent& AfterWrite() const { return after_write_; }
  void SetAfterWrite(const TReadWriteEvent& handler) { after_write_ = handler; }
  const TComErrorEvent& OnError() const { return on_error_; }
  void SetOnError(const TComErrorEvent& handler) { on_error_ = handler; }

  const TNotifyEvent& OnBreak() const { return handlers_[ceBreak]; }
  void SetOnBreak(const TNotifyEvent& h) { SetLineHandler(ceBreak, h); }
  const TNotifyEvent& OnCTSChange() const { return handlers_[ceCTSChange]; }
  void SetOnCTSChange(const TNotifyEvent& h) { SetLineHandler(ceCTSChange, h); }
  const TNotifyEvent& OnDSRChange() const { return handlers_[ceDSRChange]; }
  void SetOnDSRChange(const TNotifyEvent& h) { SetLineHandler(ceDSRChange, h); }
  const TLineErrorEvent& OnLineError() const { return on_line_error_; }
  void SetOnLineError(const TLineErrorEvent& h);
  const TNotifyEvent& OnEvent1() const { return handlers_[ceEvent1]; }
  void SetOnEvent1(const TNotifyEvent& h) { SetLineHandler(ceEvent1, h); }
  const TNotifyEvent& OnEvent2() const { return handlers_[ceEvent2]; }
  void SetOnEvent2(const TNotifyEvent& h) { SetLineHandler(ceEvent2, h); }
  const TNotifyEvent& OnPrinterError() const { return handlers_[cePrinterError]; }
  void SetOnPrinterError(const TNotifyEvent& h) { SetLineHandler(cePrinterError, h); }
  const TNotifyEvent& OnRing() const { return handlers_[ceRing]; }
  void SetOnRing(const TNotifyEvent& h) { SetLineHandler(ceRing, h); }
  const TNotifyEvent& OnRLSDChange() const { return handlers_[ceRLSDChange]; }
  void SetOnRLSDChange(const TNotifyEvent& h) { SetLineHandler(ceRLSDChange, h); }
  const TNotifyEvent& OnRx80PercFull() const { return handlers_[ceRx80PercFull]; }
  void SetOnRx80PercFull(const TNotifyEvent& h) { SetLineHandler(ceRx80PercFull, h); }
  const TNotifyEvent& OnRxChar() const { return handlers_[ceRxChar]; }
  void SetOnRxChar(const TNotifyEvent& h) { SetLineHandler(ceRxChar, h); }
  const TNotifyEvent& OnRxFlag() const { return handlers_[ceRxFlag]; }
  void SetOnRxFlag(const TNotifyEvent& h) { SetLineHandler(ceRxFlag, h); }
  const TNotifyEvent& OnTxEmpty() const { return handlers_[ceTxEmpty]; }
  void SetOnTxEmpty(const TNotifyEvent& h) { SetLineHandler(ceTxEmpty, h); }

 protected:
  virtual void OpenDevice();
  void CloseDevice();
  void CheckOpen();
  void CheckClosed();
  /// Turns a failed system call into EComError, with `cause` beside its
  /// code; pending transfers pass.
  void CheckResult(bool succeeded, const TDiagnostic& cause = {});
  [[noreturn]] void RaiseError(uint32_t code, const std::string& message,
                               const TDiagnostic& cause = {});

  /// The line events of the event thread's last wait.
  DWORD event_set_ = 0;

 private:
  struct TTransfer {
    HANDLE event = nullptr;
    OVERLAPPED record{};
    DWORD requested = 0;
  };

  /// Open and not in design state: the driver may be called.
  bool Live() const;
  bool Assigned(TComEvent event) const;
  void SetLineHandler(TComEvent event, const TNotifyEvent& handler);
  template <typename T>
  void ChangeLine(T& field, T value);
  std::unique_ptr<TComThread> StartEventThread();
  void PrepareTransfer(TTransfer& transfer);
  void CheckStarted(TTransfer& transfer, bool started);
  void WaitForTransfer(TTransfer& transfer);
  bool Pending(const TTransfer& transfer) const;
  void CloseQuietly(void (TzCustomComPort::*step)());

  bool requested_active_ = false;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  TTransfer read_;
  TTransfer write_;
  std::unique_ptr<TComThread> thread_;
  int32_t saved_priority_ = -1;
  TcBaudRate baud_rate_ = brDefault;
  TDataBits data_bits_ = dbDefault;
  TParity parity_ = paDefault;
  TStopBits stop_bits_ = sbDefault;
  TOptions options_;
  TPriorityClass priority_class_ = pcDefault;
  std::string device_name_ = "COM1";
  bool synchronize_events_ = true;
  std::unique_ptr<TFlowControl> flow_control_;
  std::unique_ptr<TCharacters> characters_;
  std::unique_ptr<TBufferSizes> buffer_sizes_;
  std::unique_ptr<TTimeouts> timeouts_;
  TReadWriteEvent before_read_, after_read_, before_write_, after_write_;
  TComErrorEvent on_error_;
  /// The twelve notification handlers by event; the ceLineError slot stays empty.
  std::array<TNotifyEvent, ceCount> handlers_;
  TLineErrorEvent on_line_error_;
};

/// The port as placed in a program; it adds nothing to TzCustomComPort.
class TzComPort : public TzCustomComPort {
 public:
  using TzCustomComPort::TzCustomComPort;
};
