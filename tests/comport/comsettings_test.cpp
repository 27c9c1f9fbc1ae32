// The line settings, their initial values and their translation into the
// driver's records, on a closed port (no device is touched).

#include "comport/comsettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "comport/zcomport.h"
#include "support/driver_record.h"

namespace {

// Lays the port's settings over a prepared driver record, so a test can tell a field that was
// overwritten from one that kept the driver's value.
DCB Translate(const TzComPort& port) {
  return LineStateFromSettings(port.LineSettings(), support::DriverRecord());
}

// One setting and the one field it must reach: `set` changes a port, `field` reads the translated
// record, and `expected` is the number that must be found there.
struct TRow {
  const char* name;
  std::function<void(TzComPort&)> set;
  std::function<DWORD(const DCB&)> field;
  DWORD expected;
};

std::vector<TRow> TranslationTable() {
  std::vector<TRow> rows;
  // The order must follow the enumeration from br110 upwards, because the loop pairs rates[i] with
  // br110 + i: i = 3 sets br1200 and expects 1200.
  const DWORD rates[] = {110,   300,   600,   1200,  2400,  4800,   9600,   10400, 14400,
                         19200, 28800, 38400, 56000, 57600, 115200, 128000, 256000};
  for (int i = 0; i < 17; ++i) {
    // The index is captured by value, since the function runs long after the loop has ended; a
    // reference would dangle.
    rows.push_back({"BaudRate", [i](TzComPort& p) { p.SetBaudRate(TcBaudRate(br110 + i)); },
                    [](const DCB& d) { return d.BaudRate; }, rates[i]});
  }
  for (int i = 0; i < 5; ++i) {
    rows.push_back({"DataBits", [i](TzComPort& p) { p.SetDataBits(TDataBits(db4 + i)); },
                    [](const DCB& d) { return DWORD{d.ByteSize}; }, DWORD(4 + i)});
  }
  for (int i = 0; i < 5; ++i) {
    rows.push_back({"Parity", [i](TzComPort& p) { p.SetParity(TParity(paNone + i)); },
                    [](const DCB& d) { return DWORD{d.Parity}; }, DWORD(i)});
  }
  // The record stores stop bits as the codes 0, 1 and 2, not as a number of bits, so sb1 is
  // expected as 0.
  for (int i = 0; i < 3; ++i) {
    rows.push_back({"StopBits", [i](TzComPort& p) { p.SetStopBits(TStopBits(sb1 + i)); },
                    [](const DCB& d) { return DWORD{d.StopBits}; }, DWORD(i)});
  }
  for (int i = 0; i < 3; ++i) {
    rows.push_back({"DTR",
                    [i](TzComPort& p) { p.FlowControl()->SetDTR(TDTRControl(dcDisable + i)); },
                    [](const DCB& d) { return DWORD{d.fDtrControl}; }, DWORD(i)});
  }
  for (int i = 0; i < 4; ++i) {
    rows.push_back({"RTS",
                    [i](TzComPort& p) { p.FlowControl()->SetRTS(TRTSControl(rcDisable + i)); },
                    [](const DCB& d) { return DWORD{d.fRtsControl}; }, DWORD(i)});
  }
  // The setting's order differs from the bit order: the second value sets only fInX, giving 2, and
  // the third only fOutX, giving 1. The last sets both, giving 3.
  const DWORD xon_xoff[] = {0, 2, 1, 3};  // fOutX | fInX << 1
  for (int i = 0; i < 4; ++i) {
    rows.push_back(
        {"XOnXOff",
         [i](TzComPort& p) { p.FlowControl()->SetXOnXOff(TXOnXOffControl(xcDisable + i)); },
         [](const DCB& d) { return DWORD{d.fOutX} | DWORD{d.fInX} << 1; }, xon_xoff[i]});
  }
  // Positions of the option flags in the record's flag word. The gaps belong to other settings:
  // bits 4 and 5 hold DTR control, 8 and 9 XOn/XOff, 12 and 13 RTS control.
  const int option_bits[] = {1, 2, 3, 6, 7, 10, 11, 14};
  for (int i = 0; i < 8; ++i) {
    rows.push_back({"Options", [i](TzComPort& p) { p.SetOptions({TOption(i)}); },
                    [](const DCB& d) {
                      DWORD word;
                      // The flag word starts at byte 8, behind the two 4-byte fields DCBlength and
                      // BaudRate. Copying it out lets the test check real bit positions instead of
                      // trusting the field names.
                      std::memcpy(&word, reinterpret_cast<const char*>(&d) + 8, sizeof(word));
                      // The mask is the sum of the bits listed above, so comparing with a single
                      // bit also proves that the other seven options are clear. For i = 3 the
                      // result must be 0x40.
                      return word & 0x4CCE;  // the eight option bits
                    },
                    DWORD{1} << option_bits[i]});
  }
  return rows;
}

TEST(LineStateFromSettings, EveryValueReachesItsField) {
  for (const TRow& row : TranslationTable()) {
    // A new port for every row keeps one row's setting from leaking into the next.
    TzComPort port(nullptr);
    row.set(port);
    EXPECT_EQ(row.field(Translate(port)), row.expected) << row.name << " " << row.expected;
  }
}

TEST(LineStateFromSettings, DefaultsKeepTheDriversValuesButWriteCharactersLimitsAndOptions) {
  TzComPort port(nullptr);
  const DCB driver = support::DriverRecord();
  const DCB dcb = Translate(port);
  EXPECT_EQ(dcb.DCBlength, driver.DCBlength);
  EXPECT_EQ(dcb.BaudRate, driver.BaudRate);
  EXPECT_EQ(dcb.ByteSize, driver.ByteSize);
  EXPECT_EQ(dcb.Parity, driver.Parity);
  EXPECT_EQ(dcb.StopBits, driver.StopBits);
  EXPECT_EQ(dcb.fDtrControl, driver.fDtrControl);
  EXPECT_EQ(dcb.fRtsControl, driver.fRtsControl);
  EXPECT_EQ(dcb.fOutX, 1u);
  EXPECT_EQ(dcb.fInX, 1u);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fDummy2, driver.fDummy2);
  EXPECT_EQ(dcb.wReserved, driver.wReserved);
  EXPECT_EQ(dcb.wReserved1, driver.wReserved1);
  // These characters are written even though nobody set them: 0x11 and 0x13 are the usual XON and
  // XOFF codes, and the other three are zero.
  EXPECT_EQ(dcb.XonChar, 0x11);
  EXPECT_EQ(dcb.XoffChar, 0x13);
  EXPECT_EQ(dcb.ErrorChar, 0);
  EXPECT_EQ(dcb.EofChar, 0);
  EXPECT_EQ(dcb.EvtChar, 0);
  // The limits have no "default" value that would keep the driver's number, so an untouched port
  // writes 0.
  EXPECT_EQ(dcb.XonLim, 0);
  EXPECT_EQ(dcb.XoffLim, 0);
  // Joined with OR, the flags give 0 only if every one of them is 0.
  EXPECT_EQ(dcb.fParity | dcb.fOutxCtsFlow | dcb.fOutxDsrFlow | dcb.fDsrSensitivity |
                dcb.fTXContinueOnXoff | dcb.fErrorChar | dcb.fNull | dcb.fAbortOnError,
            0u)
      << "an empty Options clears all eight flags";
}

TEST(LineStateFromSettings, CharactersAndLimitsAreCopied) {
  TzComPort port(nullptr);
  // All five characters differ, as do the two limits below, so a value copied to the wrong field
  // cannot pass unnoticed.
  port.Characters()->SetXOn('Q');
  port.Characters()->SetXOff('S');
  port.Characters()->SetError('?');
  port.Characters()->SetEof(0x1A);
  port.Characters()->SetEvent('\n');
  port.FlowControl()->SetXOnLimit(100);
  port.FlowControl()->SetXOffLimit(200);
  const DCB dcb = Translate(port);
  EXPECT_EQ(dcb.XonChar, 'Q');
  EXPECT_EQ(dcb.XoffChar, 'S');
  EXPECT_EQ(dcb.ErrorChar, '?');
  EXPECT_EQ(dcb.EofChar, 0x1A);
  EXPECT_EQ(dcb.EvtChar, '\n');
  EXPECT_EQ(dcb.XonLim, 100);
  EXPECT_EQ(dcb.XoffLim, 200);
}

TEST(TimeoutsFromSettings, ReplacesAllFiveFields) {
  TzComPort port(nullptr);
  port.Timeouts()->SetReadInterval(10);
  port.Timeouts()->SetReadMultiplier(20);
  port.Timeouts()->SetReadConstant(30);
  port.Timeouts()->SetWriteMultiplier(40);
  port.Timeouts()->SetWriteConstant(-1);
  // The record passed in holds 1 to 5, none of which is a value set above, so a field that was not
  // replaced would show. The -1 becomes 0xFFFFFFFF in its unsigned field.
  const COMMTIMEOUTS t = TimeoutsFromSettings(*port.Timeouts(), COMMTIMEOUTS{1, 2, 3, 4, 5});
  EXPECT_EQ(t.ReadIntervalTimeout, 10u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 20u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 30u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 40u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 0xFFFFFFFFu);
}

TEST(NewPort, InitialValues) {
  TzComPort port(nullptr);
  EXPECT_EQ(port.DeviceName(), "COM1");
  EXPECT_TRUE(port.SynchronizeEvents());
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.Handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(port.EventThread(), nullptr);
  // The "default" values are not settings of their own: in translation they leave the driver's
  // baud rate, data bits, parity and stop bits alone.
  EXPECT_EQ(port.BaudRate(), brDefault);
  EXPECT_EQ(port.DataBits(), dbDefault);
  EXPECT_EQ(port.Parity(), paDefault);
  EXPECT_EQ(port.StopBits(), sbDefault);
  EXPECT_TRUE(port.Options().Empty());
  EXPECT_EQ(port.PriorityClass(), pcDefault);
  EXPECT_EQ(port.FlowControl()->DTR(), dcDefault);
  EXPECT_EQ(port.FlowControl()->RTS(), rcDefault);
  EXPECT_EQ(port.FlowControl()->XOnXOff(), xcDefault);
  EXPECT_EQ(port.Characters()->XOn(), 0x11);
  EXPECT_EQ(port.Characters()->XOff(), 0x13);
  EXPECT_EQ(port.BufferSizes()->Input(), 4096);
  EXPECT_EQ(port.BufferSizes()->Output(), 2048);
  EXPECT_EQ(port.Timeouts()->ReadInterval(), 0);
  EXPECT_NE(port.About().find("1.51"), std::string::npos);
}

TEST(NewPort, ChangesOnAClosedPortAreOnlyStored) {
  TzComPort port(nullptr);
  port.SetPriorityClass(pcHigh);
  // No such device has to exist, because a closed port keeps the name without trying to open it.
  port.SetDeviceName("/dev/null-port");
  port.SetSynchronizeEvents(false);
  port.SetBaudRate(br9600);
  EXPECT_EQ(port.PriorityClass(), pcHigh);
  EXPECT_EQ(port.DeviceName(), "/dev/null-port");
  EXPECT_FALSE(port.SynchronizeEvents());
  EXPECT_EQ(port.BaudRate(), br9600);
  EXPECT_FALSE(port.Active());
}

TEST(NewPort, OwnerFreesThePort) {
  TComponent owner(nullptr);
  // The constructor argument alone enters the port in the owner's list; the test neither adds it
  // by hand nor deletes it.
  auto* port = new TzComPort(&owner);
  EXPECT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(owner.Components(0), port);
}

}  // namespace
