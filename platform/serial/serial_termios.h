#pragma once
// The mapping between the Windows line-state record and termios, as pure
// functions so that it can be checked without a device.

#include <termios.h>

#include "platform/serial/serial.h"

/// Writes `dcb` into `settings` (rate, data bits, parity, stop bits, flow
/// control, XON/XOFF characters; raw mode, CREAD and CLOCAL always), keeping
/// the other bits such as HUPCL. False, with `settings` unchanged, when
/// Linux cannot express a value: a rate without a B constant, 4 data bits,
/// 1.5 stop bits without 5 data bits or 2 with them, DSR flow or
/// sensitivity, DTR handshake, RTS toggle, a non-zero error character,
/// discarding NUL bytes, abort on error, non-binary mode, or equal XON and
/// XOFF characters with software flow control on.
bool DcbToTermios(const DCB& dcb, termios& settings);

/// The record that stands for `settings`, with DTR on and RTS on (or under
/// handshake with CRTSCTS), as read from a device at open.
DCB TermiosToDcb(const termios& settings);

/// The modem-line states that `dcb` asks for outside handshake.
inline bool DtrRequested(const DCB& dcb) { return dcb.fDtrControl == DTR_CONTROL_ENABLE; }
inline bool RtsRequested(const DCB& dcb) { return dcb.fRtsControl != RTS_CONTROL_DISABLE; }
