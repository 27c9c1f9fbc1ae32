/*
 * Turns the port's stored settings into the structures the serial driver takes, and has the port
 * act when a setting changes. The setters share one helper, which stores a value that differs and
 * then calls the port's update method for that kind of setting. The two functions at the end start
 * from a current driver structure and return a changed copy, without calling the driver
 * themselves.
 */
#include "comport/comsettings.h"

#include <iterator>

#include "comport/zcomport.h"

namespace {

// Stores a changed value, then hands the group to the driver.
template <typename T>
void Change(T& field, T value, TzCustomComPort* port, void (TzCustomComPort::*update)()) {
  // An equal value returns here, so it costs no driver call. The field is stored before the update
  // runs, so the update can read the new value; if the update throws, the new value stays.
  if (field == value) return;
  field = value;
  (port->*update)();
}

// Indexed by the ordinal of the baud rate. The assertion ties the 18 entries to br256000 being
// ordinal 17; it catches a missing entry but not two in the wrong order.
constexpr DWORD kRates[] = {0,     110,   300,   600,   1200,  2400,  4800,   9600,   10400,
                            14400, 19200, 28800, 38400, 56000, 57600, 115200, 128000, 256000};
static_assert(std::size(kRates) == br256000 + 1);

// The flags are bit-fields of the DCB, which no pointer to member can name, so each option carries
// a small function that sets its own.
struct TOptionFlag {
  TOption option;
  void (*set)(DCB&, bool);
};

constexpr TOptionFlag kOptionFlags[] = {
    {opCheckParity, [](DCB& d, bool on) { d.fParity = on; }},
    {opOutputCTSFlow, [](DCB& d, bool on) { d.fOutxCtsFlow = on; }},
    {opOutputDSRFlow, [](DCB& d, bool on) { d.fOutxDsrFlow = on; }},
    {opDSRSensitivity, [](DCB& d, bool on) { d.fDsrSensitivity = on; }},
    {opTXContinueOnXOff, [](DCB& d, bool on) { d.fTXContinueOnXoff = on; }},
    {opUseErrorChar, [](DCB& d, bool on) { d.fErrorChar = on; }},
    {opDiscardNullBytes, [](DCB& d, bool on) { d.fNull = on; }},
    {opAbortOnError, [](DCB& d, bool on) { d.fAbortOnError = on; }},
};

}  // namespace

// Flow control and the special characters both live in the DCB, so their setters share
// UpdateLineSettings.
void TFlowControl::SetDTR(TDTRControl value) {
  Change(dtr_, value, port_, &TzCustomComPort::UpdateLineSettings);
}
void TFlowControl::SetRTS(TRTSControl value) {
  Change(rts_, value, port_, &TzCustomComPort::UpdateLineSettings);
}
void TFlowControl::SetXOnXOff(TXOnXOffControl value) {
  Change(xon_xoff_, value, port_, &TzCustomComPort::UpdateLineSettings);
}
void TFlowControl::SetXOnLimit(uint16_t value) {
  Change(xon_limit_, value, port_, &TzCustomComPort::UpdateLineSettings);
}
void TFlowControl::SetXOffLimit(uint16_t value) {
  Change(xoff_limit_, value, port_, &TzCustomComPort::UpdateLineSettings);
}

void TCharacters::SetXOn(char value) {
  Change(xon_, value, port_, &TzCustomComPort::UpdateLineSettings);
}
void TCharacters::SetXOff(char value) {
  Change(xoff_, value, port_, &TzCustomComPort::UpdateLineSettings);
}
void TCharacters::SetError(char value) {
  Change(error_, value, port_, &TzCustomComPort::UpdateLineSettings);
}
void TCharacters::SetEof(char value) {
  Change(eof_, value, port_, &TzCustomComPort::UpdateLineSettings);
}
void TCharacters::SetEvent(char value) {
  Change(event_, value, port_, &TzCustomComPort::UpdateLineSettings);
}

// Buffer sizes belong neither to the DCB nor to COMMTIMEOUTS, hence an update method of their own.
void TBufferSizes::SetInput(int32_t value) {
  Change(input_, value, port_, &TzCustomComPort::UpdateBufferSizes);
}
void TBufferSizes::SetOutput(int32_t value) {
  Change(output_, value, port_, &TzCustomComPort::UpdateBufferSizes);
}

void TTimeouts::SetReadInterval(int32_t value) {
  Change(read_interval_, value, port_, &TzCustomComPort::UpdateTimeouts);
}
void TTimeouts::SetReadMultiplier(int32_t value) {
  Change(read_multiplier_, value, port_, &TzCustomComPort::UpdateTimeouts);
}
void TTimeouts::SetReadConstant(int32_t value) {
  Change(read_constant_, value, port_, &TzCustomComPort::UpdateTimeouts);
}
void TTimeouts::SetWriteMultiplier(int32_t value) {
  Change(write_multiplier_, value, port_, &TzCustomComPort::UpdateTimeouts);
}
void TTimeouts::SetWriteConstant(int32_t value) {
  Change(write_constant_, value, port_, &TzCustomComPort::UpdateTimeouts);
}

// A choice left at its default keeps the value in the structure passed in. The characters, limits
// and options have no such choice and are always overwritten.
DCB LineStateFromSettings(const TLineSettings& settings, DCB current) {
  DCB dcb = current;
  if (settings.BaudRate != brDefault) dcb.BaudRate = kRates[settings.BaudRate];
  // The ordinals are shifted to the driver's numbers: data bits of ordinal 5 give a byte size of
  // 8, and parity of ordinal 1 gives 0, which is NOPARITY.
  if (settings.DataBits != dbDefault) dcb.ByteSize = static_cast<BYTE>(settings.DataBits + 3);
  if (settings.Parity != paDefault) dcb.Parity = static_cast<BYTE>(settings.Parity - 1);
  if (settings.StopBits != sbDefault) dcb.StopBits = static_cast<BYTE>(settings.StopBits - 1);
  dcb.XonChar = settings.XOn;
  dcb.XoffChar = settings.XOff;
  dcb.ErrorChar = settings.Error;
  dcb.EofChar = settings.Eof;
  dcb.EvtChar = settings.Event;
  if (settings.DTR != dcDefault) dcb.fDtrControl = settings.DTR - 1;
  if (settings.RTS != rcDefault) dcb.fRtsControl = settings.RTS - 1;
  // One choice sets two flags: xcInput gives fOutX 0 and fInX 1, and a value that is none of the
  // three named here turns both off.
  if (settings.XOnXOff != xcDefault) {
    dcb.fOutX = settings.XOnXOff == xcOutput || settings.XOnXOff == xcInputOutput;
    dcb.fInX = settings.XOnXOff == xcInput || settings.XOnXOff == xcInputOutput;
  }
  dcb.XonLim = settings.XOnLimit;
  dcb.XoffLim = settings.XOffLimit;
  // Each flag is written either way, so an option absent from the set clears a flag that was on.
  for (const TOptionFlag& flag : kOptionFlags)
    flag.set(dcb, settings.Options.Contains(flag.option));
  return dcb;
}

// All five fields are replaced. The casts keep the bit pattern, so an interval of -1 becomes
// 0xFFFFFFFF, which is MAXDWORD.
COMMTIMEOUTS TimeoutsFromSettings(const TTimeouts& timeouts, COMMTIMEOUTS current) {
  current.ReadIntervalTimeout = static_cast<DWORD>(timeouts.ReadInterval());
  current.ReadTotalTimeoutMultiplier = static_cast<DWORD>(timeouts.ReadMultiplier());
  current.ReadTotalTimeoutConstant = static_cast<DWORD>(timeouts.ReadConstant());
  current.WriteTotalTimeoutMultiplier = static_cast<DWORD>(timeouts.WriteMultiplier());
  current.WriteTotalTimeoutConstant = static_cast<DWORD>(timeouts.WriteConstant());
  return current;
}
