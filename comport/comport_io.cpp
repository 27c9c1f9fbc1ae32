// The port's transfers, purges and status queries.

#include "comport/zcomport.h"

namespace {

const char* const kTimeoutText = "Timeout";

// Pairs a driver bit with an enumeration value, held as a plain byte so that one type serves both
// tables; the readers cast it back.
struct TFlagMapping {
  DWORD flag;
  uint8_t value;
};

constexpr TFlagMapping kLineErrorFlags[] = {
    {CE_BREAK, leBreak},       {CE_DNS, leDeviceNotSelected},
    {CE_FRAME, leFrame},       {CE_IOE, leIO},
    {CE_MODE, leMode},         {CE_OOP, leOutOfPaper},
    {CE_OVERRUN, leOverrun},   {CE_PTO, leDeviceTimeOut},
    {CE_RXOVER, leRxOverflow}, {CE_RXPARITY, leParity},
    {CE_TXFULL, leTxFull},
};

constexpr TFlagMapping kModemFlags[] = {
    {MS_CTS_ON, msCTS}, {MS_DSR_ON, msDSR}, {MS_RING_ON, msRing}, {MS_RLSD_ON, msRLSD}};

}  // namespace

// The event is reset before the transfer starts, because an unsignalled event is what marks it as
// pending.
void TzCustomComPort::PrepareTransfer(TTransfer& transfer) {
  transfer.record = OVERLAPPED{};
  transfer.record.hEvent = transfer.event;
  CheckResult(ResetEvent(transfer.event));
}

// A transfer that did not start gets its event signalled again, so that it
// never counts as pending: neither the next transfer nor the close waits for it.
void TzCustomComPort::CheckStarted(TTransfer& transfer, bool started) {
  // ERROR_IO_PENDING means the transfer is under way, so its event stays unsignalled. The code is
  // saved because SetEvent may change the last error, and put back before CheckResult.
  if (started) return;
  const DWORD code = GetLastError();
  if (code != ERROR_IO_PENDING) SetEvent(transfer.event);
  SetLastError(code);
  CheckResult(false);
}

// There is one record for reads, so an earlier read must end before it is reused. Without waiting,
// the buffer has to stay valid until the read ends. A length of 0 starts no transfer, yet both
// handlers still run.
void TzCustomComPort::Read(void* buffer, int32_t length, bool wait_on_completion) {
  CheckOpen();
  before_read_(this, buffer, length, wait_on_completion);
  WaitForRead();
  read_.requested = static_cast<DWORD>(length);
  if (length != 0) {
    PrepareTransfer(read_);
    DWORD unused = 0;
    CheckStarted(read_, ReadFile(handle_, buffer, read_.requested, &unused, &read_.record));
    if (wait_on_completion) WaitForRead();
  }
  after_read_(this, buffer, length, wait_on_completion);
}

// Works as Read does, with its own record, so a write does not wait for a pending read.
void TzCustomComPort::Write(const void* buffer, int32_t length, bool wait_on_completion) {
  CheckOpen();
  before_write_(this, buffer, length, wait_on_completion);
  WaitForWrite();
  write_.requested = static_cast<DWORD>(length);
  if (length != 0) {
    PrepareTransfer(write_);
    DWORD unused = 0;
    CheckStarted(write_, WriteFile(handle_, buffer, write_.requested, &unused, &write_.record));
    if (wait_on_completion) WaitForWrite();
  }
  after_write_(this, buffer, length, wait_on_completion);
}

// An unfinished read could still take bytes from the queue, so it ends before they are counted.
// Asking for just that count means no wait for further input; an empty queue gives an empty
// string.
std::string TzCustomComPort::ReadStr() {
  WaitForRead();
  const uint32_t waiting = InQueCount();
  std::string text(waiting, '\0');
  Read(text.data(), static_cast<int32_t>(waiting), true);
  return text;
}

// Returns without waiting, so the caller must keep the text alive and unchanged until WritePending
// is false.
void TzCustomComPort::WriteStr(const std::string& text) {
  Write(text.data(), static_cast<int32_t>(text.size()), false);
}

// A zero timeout makes this a poll. Without an event there is nothing pending.
bool TzCustomComPort::Pending(const TTransfer& transfer) const {
  return transfer.event && WaitForSingleObject(transfer.event, 0) != WAIT_OBJECT_0;
}

bool TzCustomComPort::ReadPending() const { return Pending(read_); }
bool TzCustomComPort::WritePending() const { return Pending(write_); }

// Blocks until the driver ends the transfer. A short count, say 7 bytes of 10, is raised as a
// timeout with code 0, since the call itself succeeded.
void TzCustomComPort::WaitForTransfer(TTransfer& transfer) {
  if (!Pending(transfer)) return;
  DWORD transferred = 0;
  CheckResult(GetOverlappedResult(handle_, &transfer.record, &transferred, TRUE));
  if (transferred != transfer.requested) RaiseError(0, kTimeoutText);
}

void TzCustomComPort::WaitForRead() { WaitForTransfer(read_); }
void TzCustomComPort::WaitForWrite() { WaitForTransfer(write_); }

uint32_t TzCustomComPort::InQueCount() {
  DWORD errors = 0;
  COMSTAT status{};
  CheckResult(ClearCommError(handle_, &errors, &status));
  return status.cbInQue;
}

// The abort flag ends outstanding reads and the clear flag empties the driver's queue. On an
// inactive port this does nothing.
void TzCustomComPort::PurgeInput() {
  if (Active()) CheckResult(PurgeComm(handle_, PURGE_RXABORT | PURGE_RXCLEAR));
}

void TzCustomComPort::PurgeOutput() {
  if (Active()) CheckResult(PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR));
}

// ClearCommError resets the flags it reports, so a second call shows only later errors. Several
// can come together: CE_FRAME with CE_OVERRUN gives leFrame and leOverrun.
TLineErrors TzCustomComPort::LineErrors() {
  DWORD errors = 0;
  CheckResult(ClearCommError(handle_, &errors, nullptr));
  TLineErrors set;
  for (const TFlagMapping& mapping : kLineErrorFlags) {
    if (errors & mapping.flag) set.Include(static_cast<TLineError>(mapping.value));
  }
  return set;
}

TModemStatus TzCustomComPort::ModemStatus() {
  CheckOpen();
  DWORD lines = 0;
  CheckResult(GetCommModemStatus(handle_, &lines));
  TModemStatus set;
  for (const TFlagMapping& mapping : kModemFlags) {
    if (lines & mapping.flag) set.Include(static_cast<TModemStatusValue>(mapping.value));
  }
  return set;
}
