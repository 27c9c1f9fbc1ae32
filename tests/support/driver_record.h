#pragma once
// A driver record for tests of the translation of line settings.

#include "platform/serial/serial.h"

namespace support {

// A driver record where every field holds a value no translation gives.
inline DCB DriverRecord() {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 4242;
  dcb.fBinary = 1;
  dcb.fDtrControl = 3;
  dcb.fRtsControl = 3;
  dcb.fOutX = 1;
  dcb.fInX = 1;
  dcb.fParity = 1;
  dcb.fOutxCtsFlow = 1;
  dcb.fOutxDsrFlow = 1;
  dcb.fDsrSensitivity = 1;
  dcb.fTXContinueOnXoff = 1;
  dcb.fErrorChar = 1;
  dcb.fNull = 1;
  dcb.fAbortOnError = 1;
  dcb.fDummy2 = 0x1ABCD;
  dcb.wReserved = 0x5A5A;
  dcb.wReserved1 = 0xA5A5;
  dcb.XonLim = 77;
  dcb.XoffLim = 88;
  dcb.ByteSize = 99;
  dcb.Parity = 99;
  dcb.StopBits = 99;
  dcb.XonChar = 'a';
  dcb.XoffChar = 'b';
  dcb.ErrorChar = 'c';
  dcb.EofChar = 'd';
  dcb.EvtChar = 'e';
  return dcb;
}

}  // namespace support
