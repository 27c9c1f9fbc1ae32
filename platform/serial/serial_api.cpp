// The serial API's entry points: each looks up its device and hands over.

#include <sys/ioctl.h>
#include <termios.h>

#include "platform/serial/serial_device.h"
#include "platform/serial/serial_termios.h"

namespace {

bool SetLine(int fd, int line, bool on) { return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) == 0; }

}  // namespace

BOOL SetupComm(HANDLE handle, DWORD input_queue, DWORD /*output_queue*/) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  device->SetInputQueueSize(input_queue);
  return TRUE;
}

BOOL GetCommState(HANDLE handle, DCB* dcb) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  if (!dcb) return Fail(EINVAL);
  *dcb = device->Dcb();
  return TRUE;
}

BOOL SetCommState(HANDLE handle, const DCB* dcb) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  if (!dcb) return Fail(EINVAL);
  termios settings{};
  if (tcgetattr(device->Fd(), &settings) != 0) return Fail(errno);
  if (!DcbToTermios(*dcb, settings)) return Fail(EINVAL);
  // Asked for anyway, the C library would report the kernel's refusal as EINVAL.
  if (device->PseudoTerminal()) settings.c_cflag = (settings.c_cflag & ~(CSIZE | PARENB)) | CS8;
  if (tcsetattr(device->Fd(), TCSANOW, &settings) != 0) return Fail(errno);
  // Under hardware flow control the kernel drives RTS itself.
  if (device->HasModemLines() && (!SetLine(device->Fd(), TIOCM_DTR, DtrRequested(*dcb)) ||
                                  (dcb->fRtsControl != RTS_CONTROL_HANDSHAKE &&
                                   !SetLine(device->Fd(), TIOCM_RTS, RtsRequested(*dcb))))) {
    return Fail(errno);
  }
  device->SetDcb(*dcb);
  return TRUE;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  if (!timeouts) return Fail(EINVAL);
  *timeouts = device->Timeouts();
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS* timeouts) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  if (!timeouts) return Fail(EINVAL);
  device->SetTimeouts(*timeouts);
  return TRUE;
}

BOOL SetCommMask(HANDLE handle, DWORD mask) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  device->SetMask(mask);
  return TRUE;
}

BOOL GetCommMask(HANDLE handle, DWORD* mask) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  if (!mask) return Fail(EINVAL);
  *mask = device->Mask();
  return TRUE;
}

BOOL WaitCommEvent(HANDLE handle, DWORD* events, OVERLAPPED* overlapped) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  if (!events || overlapped) return Fail(EINVAL);
  return device->WaitEvent(events);
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* /*transferred*/,
              OVERLAPPED* overlapped) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  if (!buffer && length) return Fail(EINVAL);
  return device->StartRead(static_cast<BYTE*>(buffer), length, overlapped);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* /*transferred*/,
               OVERLAPPED* overlapped) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  if (!buffer && length) return Fail(EINVAL);
  return device->StartWrite(static_cast<const BYTE*>(buffer), length, overlapped);
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (!LookUp<TSerialDevice>(handle)) return FALSE;
  if (!overlapped || !transferred) return Fail(EINVAL);
  auto event = LookUp<TEventObject>(overlapped->hEvent);
  if (!event) return FALSE;
  // The event's lock orders the worker's writes to the record before these reads.
  if (!event->Wait(wait ? INFINITE : 0)) return Fail(ERROR_IO_PENDING);
  *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (overlapped->Internal != 0) return Fail(static_cast<int>(overlapped->Internal));
  return TRUE;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  return device->Purge(flags);
}

BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* status) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  return device->ClearErrors(errors, status);
}

BOOL GetCommModemStatus(HANDLE handle, DWORD* status) {
  auto device = LookUp<TSerialDevice>(handle);
  if (!device) return FALSE;
  if (!status) return Fail(EINVAL);
  *status = 0;
  int lines = 0;
  if (!device->HasModemLines()) return TRUE;
  if (ioctl(device->Fd(), TIOCMGET, &lines) != 0) return Fail(errno);
  if (lines & TIOCM_CTS) *status |= MS_CTS_ON;
  if (lines & TIOCM_DSR) *status |= MS_DSR_ON;
  if (lines & TIOCM_RNG) *status |= MS_RING_ON;
  if (lines & TIOCM_CAR) *status |= MS_RLSD_ON;
  return TRUE;
}
