#pragma once
// The Windows serial communications API over a Linux serial device (termios).
//
// Device names: COM1, COM2, ... (any letter case) are /dev/ttyS0, /dev/ttyS1,
// ...; a name that begins with "/" is a device path used as it is; any other
// name fails as a missing device (ENOENT). A device is opened for exclusive
// use and always overlapped: ReadFile and WriteFile report ERROR_IO_PENDING
// and complete in the background, signalling the transfer record's event.

#include <string>

#include "platform/serial/winapi.h"
#include "platform/system/diagnostics.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

/// Opens a serial device; only OPEN_EXISTING is supported. Fails with ENOENT
/// (no such device), ENOTTY (not a terminal), EBUSY (in use by this or
/// another program), or the system's error for the open.
HANDLE CreateFileA(const char* name, DWORD access, DWORD share_mode, void* security,
                   DWORD creation_disposition, DWORD flags, HANDLE template_file);

/// CreateFileA that, when the open fails, also sets `failure` to why, for
/// the diagnostics (UTF-8, escaped): the device and the system's reason, and
/// a hint where one helps (the group that may use it, the program that holds
/// it, the devices that do exist).
HANDLE CreateFileA(const char* name, DWORD access, DWORD share_mode, void* security,
                   DWORD creation_disposition, DWORD flags, HANDLE template_file,
                   TDiagnostic& failure);

/// The line state. The flag bits are in the order of the Windows record.
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD fBinary : 1;
  DWORD fParity : 1;
  DWORD fOutxCtsFlow : 1;
  DWORD fOutxDsrFlow : 1;
  DWORD fDtrControl : 2;
  DWORD fDsrSensitivity : 1;
  DWORD fTXContinueOnXoff : 1;
  DWORD fOutX : 1;
  DWORD fInX : 1;
  DWORD fErrorChar : 1;
  DWORD fNull : 1;
  DWORD fRtsControl : 2;
  DWORD fAbortOnError : 1;
  DWORD fDummy2 : 17;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};
static_assert(sizeof(DCB) == 28);

constexpr BYTE NOPARITY = 0, ODDPARITY = 1, EVENPARITY = 2, MARKPARITY = 3, SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0, ONE5STOPBITS = 1, TWOSTOPBITS = 2;
constexpr DWORD DTR_CONTROL_DISABLE = 0, DTR_CONTROL_ENABLE = 1, DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0, RTS_CONTROL_ENABLE = 1, RTS_CONTROL_HANDSHAKE = 2,
                RTS_CONTROL_TOGGLE = 3;

/// Time-outs in milliseconds. ReadIntervalTimeout MAXDWORD with both read
/// totals 0 makes a read complete at once with what has arrived.
struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout;
  DWORD ReadTotalTimeoutMultiplier;
  DWORD ReadTotalTimeoutConstant;
  DWORD WriteTotalTimeoutMultiplier;
  DWORD WriteTotalTimeoutConstant;
};
constexpr DWORD MAXDWORD = 0xFFFFFFFF;

struct OVERLAPPED {
  ULONG_PTR Internal;      // completion status: 0, an errno value, or pending
  ULONG_PTR InternalHigh;  // bytes transferred
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;  // required: signalled when the transfer has completed
};

struct COMSTAT {
  DWORD fCtsHold : 1;
  DWORD fDsrHold : 1;
  DWORD fRlsdHold : 1;
  DWORD fXoffHold : 1;
  DWORD fXoffSent : 1;
  DWORD fEof : 1;
  DWORD fTxim : 1;
  DWORD fReserved : 25;
  DWORD cbInQue;
  DWORD cbOutQue;
};

/// Line events. EV_RXFLAG, EV_PERR, EV_EVENT1 and EV_EVENT2 may be set in the
/// mask but Linux never reports them.
constexpr DWORD EV_RXCHAR = 0x0001, EV_RXFLAG = 0x0002, EV_TXEMPTY = 0x0004, EV_CTS = 0x0008,
                EV_DSR = 0x0010, EV_RLSD = 0x0020, EV_BREAK = 0x0040, EV_ERR = 0x0080,
                EV_RING = 0x0100, EV_PERR = 0x0200, EV_RX80FULL = 0x0400, EV_EVENT1 = 0x0800,
                EV_EVENT2 = 0x1000;

constexpr DWORD PURGE_TXABORT = 0x01, PURGE_RXABORT = 0x02, PURGE_TXCLEAR = 0x04,
                PURGE_RXCLEAR = 0x08;

constexpr DWORD CE_RXOVER = 0x0001, CE_OVERRUN = 0x0002, CE_RXPARITY = 0x0004, CE_FRAME = 0x0008,
                CE_BREAK = 0x0010, CE_TXFULL = 0x0100, CE_PTO = 0x0200, CE_IOE = 0x0400,
                CE_DNS = 0x0800, CE_OOP = 0x1000, CE_MODE = 0x8000;

constexpr DWORD MS_CTS_ON = 0x10, MS_DSR_ON = 0x20, MS_RING_ON = 0x40, MS_RLSD_ON = 0x80;

/// Queue sizes are recommendations: they are recorded (EV_RX80FULL uses the
/// input size) while the kernel keeps its own buffers.
BOOL SetupComm(HANDLE device, DWORD input_queue, DWORD output_queue);
/// The DCB last set, or the one read from the device at open.
BOOL GetCommState(HANDLE device, DCB* dcb);
/// Applies the whole DCB to termios and the DTR/RTS lines; a value Linux
/// cannot express fails with EINVAL and changes nothing.
BOOL SetCommState(HANDLE device, const DCB* dcb);
BOOL GetCommTimeouts(HANDLE device, COMMTIMEOUTS* timeouts);
BOOL SetCommTimeouts(HANDLE device, const COMMTIMEOUTS* timeouts);

BOOL SetCommMask(HANDLE device, DWORD mask);
BOOL GetCommMask(HANDLE device, DWORD* mask);
/// Blocks until a masked event occurs, or until a new mask is set (then with
/// an empty set). Only blocking waits are supported (`overlapped` nullptr).
/// Fails with EINVAL for an empty mask or a second waiter, and with EIO once
/// the device has gone away.
BOOL WaitCommEvent(HANDLE device, DWORD* events, OVERLAPPED* overlapped);

/// Start a background transfer: FALSE with ERROR_IO_PENDING when started.
/// A write keeps its own copy of the bytes.
BOOL ReadFile(HANDLE device, void* buffer, DWORD length, DWORD* transferred,
              OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE device, const void* buffer, DWORD length, DWORD* transferred,
               OVERLAPPED* overlapped);
/// The result of a transfer; without `wait`, one still running fails with
/// ERROR_IO_PENDING. An aborted transfer fails with ECANCELED.
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
/// The aborts complete the transfers concerned before returning.
BOOL PurgeComm(HANDLE device, DWORD flags);

/// The error flags since the last call (break, frame, overrun and parity
/// errors from the driver's counters; none on a pseudo-terminal) and, when
/// `status` is given, the queue counts.
BOOL ClearCommError(HANDLE device, DWORD* errors, COMSTAT* status);
/// The modem input lines; all off on a device without them (a pseudo-terminal).
BOOL GetCommModemStatus(HANDLE device, DWORD* status);
