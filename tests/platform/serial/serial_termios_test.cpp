/*
 * Checks the translation between the Windows DCB and Linux termios in both directions. The tests
 * start from one plain DCB and one set of terminal settings, change a field or two, convert, and
 * look at the resulting flags. Table rows cover what must convert and what must be refused, and a
 * refusal has to leave the control and local flags as they were. A last test writes settings and
 * reads them back, so the two conversions have to agree.
 */
#include "platform/serial/serial_termios.h"

#include <gtest/gtest.h>

namespace {

// The baseline is 9600 baud, 8 data bits, no parity and one stop bit; the last two come from the
// zero initialisation. It has to be convertible by itself, or the refusal rows would prove nothing
// about the field they change.
DCB PlainDcb() {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = 9600;
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.ByteSize = 8;
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  return dcb;
}

// Starts in line mode with echo and CR translation on, and without CREAD and CLOCAL. The checks
// for raw mode and for those two flags therefore show what the conversion did, not what was
// already there.
termios StartSettings() {
  termios settings{};
  settings.c_cflag = HUPCL | CS8;
  settings.c_lflag = ICANON | ECHO;
  settings.c_iflag = ICRNL;
  return settings;
}

struct TExpressible {
  const char* name;
  void (*change)(DCB&);
  // Each mask lists bits that must all be set or all be clear afterwards. A row names only the
  // bits that matter to its change, and 0 demands nothing.
  tcflag_t cflag_set, cflag_clear, iflag_set, iflag_clear;
};

// The size flags are a two-bit field and CS5 is 0 on Linux, so asking for CS5 to be set proves
// nothing. The clear mask CS8 & ~CS5 does that work: both bits must be gone. CTS flow and the RTS
// handshake share the single flag CRTSCTS. An error character of 0 is accepted, while '?' is
// refused further down.
const TExpressible kExpressible[] = {
    {"7 bits even parity",
     [](DCB& d) {
       d.ByteSize = 7;
       d.Parity = EVENPARITY;
     },
     CS7 | PARENB, PARODD | CMSPAR, 0, 0},
    {"odd parity", [](DCB& d) { d.Parity = ODDPARITY; }, PARENB | PARODD, CMSPAR, 0, 0},
    {"mark parity", [](DCB& d) { d.Parity = MARKPARITY; }, PARENB | PARODD | CMSPAR, 0, 0, 0},
    {"space parity", [](DCB& d) { d.Parity = SPACEPARITY; }, PARENB | CMSPAR, PARODD, 0, 0},
    {"no parity", [](DCB& d) { d.Parity = NOPARITY; }, CS8, PARENB, 0, 0},
    {"5 bits", [](DCB& d) { d.ByteSize = 5; }, CS5, CS8 & ~CS5, 0, 0},
    {"6 bits", [](DCB& d) { d.ByteSize = 6; }, CS6, CS8 & ~CS6, 0, 0},
    {"two stop bits", [](DCB& d) { d.StopBits = TWOSTOPBITS; }, CSTOPB, 0, 0, 0},
    {"1.5 stop bits with 5 bits",
     [](DCB& d) {
       // With five data bits, CSTOPB stands for one and a half stop bits, so this stop setting is
       // valid only together with the size. With 8 bits it is among the refusals.
       d.ByteSize = 5;
       d.StopBits = ONE5STOPBITS;
     },
     CSTOPB | CS5, 0, 0, 0},
    {"one stop bit", [](DCB& d) { d.StopBits = ONESTOPBIT; }, 0, CSTOPB, 0, 0},
    {"CTS output flow", [](DCB& d) { d.fOutxCtsFlow = 1; }, CRTSCTS, 0, 0, 0},
    {"RTS handshake", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }, CRTSCTS, 0, 0, 0},
    {"RTS disabled", [](DCB& d) { d.fRtsControl = RTS_CONTROL_DISABLE; }, 0, CRTSCTS, 0, 0},
    {"parity check", [](DCB& d) { d.fParity = 1; }, 0, 0, INPCK, 0},
    {"XON/XOFF out", [](DCB& d) { d.fOutX = 1; }, 0, 0, IXON, IXOFF},
    {"XON/XOFF in", [](DCB& d) { d.fInX = 1; }, 0, 0, IXOFF, IXON},
    {"DTR disabled", [](DCB& d) { d.fDtrControl = DTR_CONTROL_DISABLE; }, CREAD | CLOCAL, 0, 0, 0},
    {"error char 0", [](DCB& d) { d.fErrorChar = 1; }, 0, 0, 0, INPCK},
};

TEST(DcbToTermios, MapsEachFieldAndKeepsHangUpOnClose) {
  for (const TExpressible& row : kExpressible) {
    SCOPED_TRACE(row.name);
    DCB dcb = PlainDcb();
    row.change(dcb);
    termios settings = StartSettings();
    ASSERT_TRUE(DcbToTermios(dcb, settings));
    // Comparing with the whole mask, not just with nonzero, makes every bit of a combined mask
    // count, as in PARENB | PARODD | CMSPAR for mark parity.
    EXPECT_EQ(settings.c_cflag & row.cflag_set, row.cflag_set);
    EXPECT_EQ(settings.c_cflag & row.cflag_clear, 0u);
    EXPECT_EQ(settings.c_iflag & row.iflag_set, row.iflag_set);
    EXPECT_EQ(settings.c_iflag & row.iflag_clear, 0u);
    // HUPCL was set before the conversion and must survive it; CREAD and CLOCAL were not, and must
    // be added.
    EXPECT_TRUE(settings.c_cflag & HUPCL);
    EXPECT_TRUE(settings.c_cflag & CREAD);
    EXPECT_TRUE(settings.c_cflag & CLOCAL);
    EXPECT_FALSE(settings.c_lflag & (ICANON | ECHO)) << "raw mode";
    EXPECT_FALSE(settings.c_iflag & ICRNL) << "raw mode";
  }
}

TEST(DcbToTermios, RatesAndCharacters) {
  // The B constants are codes and not the rates as numbers, so each rate is paired with its own
  // constant.
  const struct {
    DWORD rate;
    speed_t constant;
  } rates[] = {{110, B110},     {300, B300},       {1200, B1200},    {9600, B9600},
               {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (const auto& row : rates) {
    DCB dcb = PlainDcb();
    dcb.BaudRate = row.rate;
    termios settings = StartSettings();
    ASSERT_TRUE(DcbToTermios(dcb, settings)) << row.rate;
    EXPECT_EQ(cfgetospeed(&settings), row.constant) << row.rate;
    EXPECT_EQ(cfgetispeed(&settings), row.constant) << row.rate;
  }
  DCB dcb = PlainDcb();
  dcb.XonChar = 'Q';
  dcb.XoffChar = 'S';
  termios settings = StartSettings();
  ASSERT_TRUE(DcbToTermios(dcb, settings));
  // The characters are stored even though neither XON/XOFF flag is set in this DCB.
  EXPECT_EQ(settings.c_cc[VSTART], 'Q');
  EXPECT_EQ(settings.c_cc[VSTOP], 'S');
}

// Some refusals have no termios counterpart at all, such as 14400 baud, for which Linux has no B
// constant. Rate 0 is special: B0 asks for a hang-up and is no speed.
TEST(DcbToTermios, RefusesWhatLinuxCannotExpressAndChangesNothing) {
  const struct {
    const char* name;
    void (*change)(DCB&);
  } rows[] = {
      {"rate 14400", [](DCB& d) { d.BaudRate = 14400; }},
      {"rate 10400", [](DCB& d) { d.BaudRate = 10400; }},
      {"rate 256000", [](DCB& d) { d.BaudRate = 256000; }},
      {"rate 0", [](DCB& d) { d.BaudRate = 0; }},
      {"4 bits", [](DCB& d) { d.ByteSize = 4; }},
      {"9 bits", [](DCB& d) { d.ByteSize = 9; }},
      {"parity 5", [](DCB& d) { d.Parity = 5; }},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
      {"1.5 stop bits with 8 bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
      {"2 stop bits with 5 bits",
       [](DCB& d) {
         // At this size CSTOPB would give 1.5 stop bits, so two cannot be expressed.
         d.ByteSize = 5;
         d.StopBits = TWOSTOPBITS;
       }},
      {"DSR output flow", [](DCB& d) { d.fOutxDsrFlow = 1; }},
      {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }},
      {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
      {"DTR control 3", [](DCB& d) { d.fDtrControl = 3; }},
      {"RTS toggle", [](DCB& d) { d.fRtsControl = RTS_CONTROL_TOGGLE; }},
      {"error char",
       [](DCB& d) {
         d.fErrorChar = 1;
         d.ErrorChar = '?';
       }},
      {"discard NUL", [](DCB& d) { d.fNull = 1; }},
      {"abort on error", [](DCB& d) { d.fAbortOnError = 1; }},
      {"not binary", [](DCB& d) { d.fBinary = 0; }},
      {"equal XON and XOFF",
       [](DCB& d) {
         // Output flow control is switched on here, so the two characters are really in use and
         // must differ.
         d.fOutX = 1;
         d.XoffChar = d.XonChar;
       }},
  };
  for (const auto& row : rows) {
    DCB dcb = PlainDcb();
    row.change(dcb);
    termios settings = StartSettings();
    // The starting flags include ICANON and ECHO, so a conversion that went raw first and refused
    // afterwards would show up in c_lflag.
    const termios before = settings;
    EXPECT_FALSE(DcbToTermios(dcb, settings)) << row.name;
    EXPECT_EQ(settings.c_cflag, before.c_cflag) << row.name;
    EXPECT_EQ(settings.c_lflag, before.c_lflag) << row.name;
  }
}

// Uses values away from the baseline, 1200 baud with 7 bits, even parity and two stop bits, so
// that a reader returning mere defaults would fail.
TEST(TermiosToDcb, ReadsBackWhatWasWritten) {
  DCB dcb = PlainDcb();
  dcb.BaudRate = 1200;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  dcb.fOutX = 1;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  termios settings = StartSettings();
  ASSERT_TRUE(DcbToTermios(dcb, settings));
  const DCB back = TermiosToDcb(settings);
  // 28 is the size of a DCB on Windows, which callers expect in DCBlength.
  EXPECT_EQ(back.DCBlength, 28u);
  EXPECT_EQ(back.BaudRate, 1200u);
  EXPECT_EQ(back.ByteSize, 7);
  EXPECT_EQ(back.Parity, EVENPARITY);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);
  EXPECT_EQ(back.fOutX, 1u);
  // Only fOutX was set, so this catches a reader that mixes up IXON and IXOFF.
  EXPECT_EQ(back.fInX, 0u);
  EXPECT_EQ(back.fRtsControl, RTS_CONTROL_HANDSHAKE);
  EXPECT_EQ(back.fBinary, 1u);
  EXPECT_EQ(back.XonChar, 0x11);
  EXPECT_EQ(back.XoffChar, 0x13);
}

}  // namespace
