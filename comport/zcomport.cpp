// The port's lifecycle: construction, the open and close sequences, the
// guards, error reporting and the driver updates of the settings groups.

#include "comport/zcomport.h"

#include <system_error>

#include "comport/comthread.h"
#include "platform/classlib/application.h"

namespace {

// The message texts are bytes in Windows-1252, where \xE9 is é and \xE0 is à.
const char* const kClosedText = "Op\xE9ration impossible sur un port ferm\xE9";
const char* const kAlreadyOpenText = "Op\xE9ration impossible sur un port d\xE9j\xE0 ouvert";
// The literal is split because a hex escape takes every hex digit that follows it: unsplit, the
// "e" after \xE9 and the "c" after \xE2 would become part of the escapes.
const char* const kNoThreadText =
    "Impossible de cr\xE9"
    "er la t\xE2"
    "che";

// Indexed by TPriorityClass, so the order must match that enumeration. Slot 0 stands for pcDefault
// and is not used, because OpenDevice leaves the priority alone for that value.
constexpr DWORD kPriorityClasses[] = {0, IDLE_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS,
                                      HIGH_PRIORITY_CLASS, REALTIME_PRIORITY_CLASS};

}  // namespace

TzCustomComPort::TzCustomComPort(TComponent* owner)
    : TComponent(owner),
      flow_control_(std::make_unique<TFlowControl>(this)),
      characters_(std::make_unique<TCharacters>(this)),
      buffer_sizes_(std::make_unique<TBufferSizes>(this)),
      timeouts_(std::make_unique<TTimeouts>(this)) {}

// The settings objects go after the close, in reverse order of creation, as
// members do.
TzCustomComPort::~TzCustomComPort() { Close(); }

// While csLoading is set, SetActive only records the wish. The inherited call therefore comes
// first, and the recorded value is then applied.
void TzCustomComPort::Loaded() {
  TComponent::Loaded();
  SetActive(requested_active_);
}

std::string TzCustomComPort::About() const { return "TzComPort version 1.51"; }

bool TzCustomComPort::Active() const {
  if (ComponentState() & csDesigning) return requested_active_;
  return handle_ != INVALID_HANDLE_VALUE;
}

// The wish is stored last, so an Open that throws leaves the earlier value in place. In design or
// loading state nothing is opened or closed.
void TzCustomComPort::SetActive(bool value) {
  if (value != Active() && !(ComponentState() & (csDesigning | csLoading))) {
    if (value) {
      Open();
    } else {
      Close();
    }
  }
  requested_active_ = value;
}

void TzCustomComPort::Open() {
  if (!Active()) OpenDevice();
}

void TzCustomComPort::Close() { CloseDevice(); }

void TzCustomComPort::OpenDevice() {
  CloseDevice();
  SetLastError(0);
  try {
    if (priority_class_ != pcDefault) {
      saved_priority_ = static_cast<int32_t>(GetPriorityClass(GetCurrentProcess()));
      // Whether the class could be set is not examined: the port works either way.
      ::SetPriorityClass(GetCurrentProcess(), kPriorityClasses[priority_class_]);
    }
    read_.event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    CheckResult(read_.event != nullptr);
    write_.event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    CheckResult(write_.event != nullptr);
    thread_ = StartEventThread();
    TDiagnostic open_failure;
    handle_ =
        CreateFileA(device_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr, open_failure);
    CheckResult(handle_ != INVALID_HANDLE_VALUE, open_failure);
    PurgeInput();
    PurgeOutput();
    UpdateBufferSizes();
    UpdateLineSettings();
    UpdateTimeouts();
    UpdateEventMask();
  } catch (...) {
    CloseDevice();
    throw;
  }
}

// Turns the thread library's exception into the port's own error with code 0, so OnError hears of
// it like other failures.
std::unique_ptr<TComThread> TzCustomComPort::StartEventThread() {
  try {
    return std::make_unique<TComThread>(this);
  } catch (const std::system_error&) {
    RaiseError(0, kNoThreadText);
  }
}

// A step of the close that fails (a device that went away cannot be purged,
// an abandoned transfer may report its abort) must not keep the rest of the
// close from releasing the thread, the handle, the events and the priority.
// OnError has heard of the failure; the caller is not told, because the
// transfers are given up on purpose and the port ends closed either way.
void TzCustomComPort::CloseQuietly(void (TzCustomComPort::*step)()) {
  try {
    (this->*step)();
  } catch (const Exception&) {
  }
}

void TzCustomComPort::CloseDevice() {
  // Purging comes before the waits, so that they find transfers being given up rather than ones
  // that may take long to finish.
  if (handle_ != INVALID_HANDLE_VALUE) {
    CloseQuietly(&TzCustomComPort::PurgeInput);
    CloseQuietly(&TzCustomComPort::PurgeOutput);
    CloseQuietly(&TzCustomComPort::WaitForRead);
    CloseQuietly(&TzCustomComPort::WaitForWrite);
  }
  // The thread must be gone before the handle closes, because it waits on that handle. Terminate
  // precedes both wake-ups so that the loop sees the flag when it runs again.
  if (thread_) {
    thread_->Terminate();
    SetCommMask(handle_, 0);  // ends a wait in progress; fails harmlessly on a partly open port
    // A parked thread waits for Resume, not for a line event, so clearing the mask alone would
    // leave WaitFor hanging.
    if (thread_->ParkRequested()) thread_->Resume();
    thread_->WaitFor();
    thread_.reset();
    if (Application) Application->ProcessMessages();
  }
  if (handle_ != INVALID_HANDLE_VALUE) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  for (TTransfer* transfer : {&write_, &read_}) {
    if (!transfer->event) continue;
    CloseHandle(transfer->event);
    transfer->event = nullptr;
  }
  // -1 means no priority was saved. If 32 (NORMAL_PRIORITY_CLASS) was saved, it is restored once
  // and the field returns to -1, so a second close changes nothing.
  if (saved_priority_ != -1) {
    ::SetPriorityClass(GetCurrentProcess(), static_cast<DWORD>(saved_priority_));
    saved_priority_ = -1;
  }
}

void TzCustomComPort::CheckOpen() {
  if (!Active()) RaiseError(0, kClosedText);
}

// Design state is exempt because Active then reports the wish, not an open device.
void TzCustomComPort::CheckClosed() {
  if (!(ComponentState() & csDesigning) && Active()) RaiseError(0, kAlreadyOpenText);
}

void TzCustomComPort::CheckResult(bool succeeded, const TDiagnostic& cause) {
  if (succeeded) return;
  const DWORD code = GetLastError();
  if (code == 0 || code == ERROR_IO_PENDING) return;
  SetLastError(0);
  RaiseError(code, SysErrorMessage(code), cause);
}

void TzCustomComPort::RaiseError(uint32_t code, const std::string& message,
                                 const TDiagnostic& cause) {
  EComError error(code, message, cause);
  TComAction action = caRaise;
  on_error_(this, error, action);
  if (action == caAbort) throw EAbort();
  throw error;
}

bool TzCustomComPort::Live() const {
  return handle_ != INVALID_HANDLE_VALUE && !(ComponentState() & csDesigning);
}

TLineSettings TzCustomComPort::LineSettings() const {
  TLineSettings settings;
  settings.BaudRate = baud_rate_;
  settings.DataBits = data_bits_;
  settings.Parity = parity_;
  settings.StopBits = stop_bits_;
  settings.Options = options_;
  settings.DTR = flow_control_->DTR();
  settings.RTS = flow_control_->RTS();
  settings.XOnXOff = flow_control_->XOnXOff();
  settings.XOnLimit = flow_control_->XOnLimit();
  settings.XOffLimit = flow_control_->XOffLimit();
  settings.XOn = characters_->XOn();
  settings.XOff = characters_->XOff();
  settings.Error = characters_->Error();
  settings.Eof = characters_->Eof();
  settings.Event = characters_->Event();
  return settings;
}

void TzCustomComPort::UpdateLineSettings() {
  if (!Live()) return;
  // The current record is read first because settings left at their default keep the driver's
  // values. DCBlength must be set before the call.
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  CheckResult(GetCommState(handle_, &dcb));
  dcb = LineStateFromSettings(LineSettings(), dcb);
  CheckResult(SetCommState(handle_, &dcb));
}

void TzCustomComPort::UpdateBufferSizes() {
  if (!Live()) return;
  CheckResult(SetupComm(handle_, static_cast<DWORD>(buffer_sizes_->Input()),
                        static_cast<DWORD>(buffer_sizes_->Output())));
}

void TzCustomComPort::UpdateTimeouts() {
  if (!Live()) return;
  COMMTIMEOUTS timeouts{};
  CheckResult(GetCommTimeouts(handle_, &timeouts));
  timeouts = TimeoutsFromSettings(*timeouts_, timeouts);
  CheckResult(SetCommTimeouts(handle_, &timeouts));
}

// The field is stored before the driver is called, so it keeps the new value even if the driver
// refuses it. On a closed port only the field changes, and the next open applies it.
template <typename T>
void TzCustomComPort::ChangeLine(T& field, T value) {
  if (field == value) return;
  field = value;
  UpdateLineSettings();
}

void TzCustomComPort::SetBaudRate(TcBaudRate value) { ChangeLine(baud_rate_, value); }
void TzCustomComPort::SetDataBits(TDataBits value) { ChangeLine(data_bits_, value); }
void TzCustomComPort::SetParity(TParity value) { ChangeLine(parity_, value); }
void TzCustomComPort::SetStopBits(TStopBits value) { ChangeLine(stop_bits_, value); }
void TzCustomComPort::SetOptions(TOptions value) { ChangeLine(options_, value); }

// Setting the current value again is accepted even on an open port; a different one raises an
// error, since the class is applied only while opening.
void TzCustomComPort::SetPriorityClass(TPriorityClass value) {
  if (value == priority_class_) return;
  CheckClosed();
  priority_class_ = value;
}

void TzCustomComPort::SetDeviceName(const std::string& value) {
  if (value == device_name_) return;
  CheckClosed();
  device_name_ = value;
}

void TzCustomComPort::SetSynchronizeEvents(bool value) {
  if (value == synchronize_events_) return;
  CheckClosed();
  synchronize_events_ = value;
}
