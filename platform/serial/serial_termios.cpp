/*
 * Each DCB field is paired with termios bits, and both directions share the rate table.
 * DcbToTermios first refuses what Expressible rules out, then lets the Set helpers edit a copy of
 * the settings, each returning false for a value it cannot encode; the caller's termios is
 * assigned only after all of them succeed. TermiosToDcb decodes the same bits through the Of
 * helpers and has no failure result: a speed outside the table gives rate 0, which DcbToTermios
 * would refuse if handed back.
 */
#include "platform/serial/serial_termios.h"

namespace {

struct TSpeed {
  DWORD rate;
  speed_t constant;
};

// Searched by rate in SetSpeed and by constant in RateOf, so a new row serves both directions. The
// B constants are encoded values, not the rates themselves.
constexpr TSpeed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Input and output get the same speed. An unlisted rate, 0 included, leaves `settings` untouched.
bool SetSpeed(DWORD rate, termios& settings) {
  for (const TSpeed& speed : kSpeeds) {
    if (speed.rate != rate) continue;
    cfsetispeed(&settings, speed.constant);
    cfsetospeed(&settings, speed.constant);
    return true;
  }
  return false;
}

DWORD RateOf(speed_t constant) {
  for (const TSpeed& speed : kSpeeds) {
    if (speed.constant == constant) return speed.rate;
  }
  return 0;
}

// The range check must come before the lookup, since size - 5 is the index: 8 picks entry 3, CS8,
// while 4 would wrap round.
bool SetByteSize(BYTE size, tcflag_t& cflag) {
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  if (size < 5 || size > 8) return false;
  cflag = (cflag & ~CSIZE) | kSizes[size - 5];
  return true;
}

// Indexed by the parity value, so the order of the entries matters. With CMSPAR the parity bit is
// constant and PARODD selects mark rather than space.
bool SetParity(BYTE parity, tcflag_t& cflag) {
  static constexpr tcflag_t kParities[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD,
                                           PARENB | CMSPAR};
  if (parity > SPACEPARITY) return false;
  cflag = (cflag & ~(PARENB | PARODD | CMSPAR)) | kParities[parity];
  return true;
}

// The UART sends 1.5 stop bits for CSTOPB with 5 data bits and 2 otherwise.
bool SetStopBits(BYTE stop_bits, BYTE byte_size, tcflag_t& cflag) {
  const bool five = byte_size == 5;
  if (stop_bits == ONESTOPBIT) {
    cflag &= ~CSTOPB;
    return true;
  }
  if ((stop_bits == ONE5STOPBITS && five) || (stop_bits == TWOSTOPBITS && !five)) {
    cflag |= CSTOPB;
    return true;
  }
  return false;
}

bool Expressible(const DCB& dcb) {
  // XON and XOFF may be equal while software flow control is off, because the characters are then
  // not acted on.
  const bool equal_flow_chars = (dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar;
  // The second DTR test refuses values above handshake. An error character of 0 passes, since NUL
  // is the one substitute termios can give for a byte with a parity error.
  return dcb.fBinary && !dcb.fOutxDsrFlow && !dcb.fDsrSensitivity &&
         dcb.fDtrControl != DTR_CONTROL_HANDSHAKE && dcb.fDtrControl <= DTR_CONTROL_HANDSHAKE &&
         dcb.fRtsControl != RTS_CONTROL_TOGGLE && !(dcb.fErrorChar && dcb.ErrorChar != 0) &&
         !dcb.fNull && !dcb.fAbortOnError && !equal_flow_chars;
}

BYTE ByteSizeOf(tcflag_t cflag) {
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

// CMSPAR is tested before plain odd and even because it changes what PARODD means.
BYTE ParityOf(tcflag_t cflag) {
  if (!(cflag & PARENB)) return NOPARITY;
  if (cflag & CMSPAR) return (cflag & PARODD) ? MARKPARITY : SPACEPARITY;
  return (cflag & PARODD) ? ODDPARITY : EVENPARITY;
}

void SetFlag(tcflag_t& flags, tcflag_t flag, bool on) {
  flags = on ? (flags | flag) : (flags & ~flag);
}

}  // namespace

bool DcbToTermios(const DCB& dcb, termios& settings) {
  termios next = settings;
  // Must come before the setters: cfmakeraw selects CS8 and clears PARENB and IXON, so running it
  // later would undo them.
  cfmakeraw(&next);
  if (!Expressible(dcb) || !SetSpeed(dcb.BaudRate, next) ||
      !SetByteSize(dcb.ByteSize, next.c_cflag) || !SetParity(dcb.Parity, next.c_cflag) ||
      !SetStopBits(dcb.StopBits, dcb.ByteSize, next.c_cflag)) {
    return false;
  }
  next.c_cflag |= CREAD | CLOCAL;
  // Linux has one switch for both directions of hardware flow control.
  SetFlag(next.c_cflag, CRTSCTS, dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE);
  SetFlag(next.c_iflag, INPCK, dcb.fParity);
  SetFlag(next.c_iflag, IXON, dcb.fOutX);
  SetFlag(next.c_iflag, IXOFF, dcb.fInX);
  next.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
  next.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
  // With both at 0 a read returns at once, with 0 bytes when none are waiting; the time-outs are
  // kept by RunRead instead.
  next.c_cc[VMIN] = 0;
  next.c_cc[VTIME] = 0;
  settings = next;
  return true;
}

DCB TermiosToDcb(const termios& settings) {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = RateOf(cfgetospeed(&settings));
  dcb.fBinary = 1;
  dcb.fParity = (settings.c_iflag & INPCK) != 0;
  const bool hardware_flow = (settings.c_cflag & CRTSCTS) != 0;
  dcb.fOutxCtsFlow = hardware_flow;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = hardware_flow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb.fTXContinueOnXoff = 1;
  dcb.fOutX = (settings.c_iflag & IXON) != 0;
  dcb.fInX = (settings.c_iflag & IXOFF) != 0;
  dcb.ByteSize = ByteSizeOf(settings.c_cflag);
  dcb.Parity = ParityOf(settings.c_cflag);
  // Depends on ByteSize, so it follows that assignment. Without CSTOPB the zeroed record already
  // says one stop bit.
  if (settings.c_cflag & CSTOPB) dcb.StopBits = dcb.ByteSize == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  dcb.XonChar = static_cast<char>(settings.c_cc[VSTART]);
  dcb.XoffChar = static_cast<char>(settings.c_cc[VSTOP]);
  return dcb;
}
