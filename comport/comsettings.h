#pragma once
// The serial line settings: their enumerations, the four settings objects a
// port owns, and their translation into the driver's records.

#include <cstdint>

#include "comport/comsets.h"
#include "platform/classlib/classes.h"
#include "platform/serial/serial.h"

class TzCustomComPort;

enum TcBaudRate : uint8_t {
  brDefault,
  br110,
  br300,
  br600,
  br1200,
  br2400,
  br4800,
  br9600,
  br10400,
  br14400,
  br19200,
  br28800,
  br38400,
  br56000,
  br57600,
  br115200,
  br128000,
  br256000
};
enum TDataBits : uint8_t { dbDefault, db4, db5, db6, db7, db8 };
enum TParity : uint8_t { paDefault, paNone, paOdd, paEven, paMark, paSpace };
enum TStopBits : uint8_t { sbDefault, sb1, sb1_5, sb2 };
enum TOption : uint8_t {
  opCheckParity,
  opOutputCTSFlow,
  opOutputDSRFlow,
  opDSRSensitivity,
  opTXContinueOnXOff,
  opUseErrorChar,
  opDiscardNullBytes,
  opAbortOnError
};
using TOptions = TSmallSet<TOption, uint8_t>;
enum TDTRControl : uint8_t { dcDefault, dcDisable, dcEnable, dcHandshake };
enum TRTSControl : uint8_t { rcDefault, rcDisable, rcEnable, rcHandshake, rcToggle };
enum TXOnXOffControl : uint8_t { xcDefault, xcDisable, xcInput, xcOutput, xcInputOutput };
enum TPriorityClass : uint8_t { pcDefault, pcIdle, pcNormal, pcHigh, pcRealTime };

/// How the driver drives DTR and RTS, software flow control and its limits.
class TFlowControl : public TPersistent {
 public:
  explicit TFlowControl(TzCustomComPort* port) : port_(port) {}

  TDTRControl DTR() const { return dtr_; }
  void SetDTR(TDTRControl value);
  TRTSControl RTS() const { return rts_; }
  void SetRTS(TRTSControl value);
  TXOnXOffControl XOnXOff() const { return xon_xoff_; }
  void SetXOnXOff(TXOnXOffControl value);
  uint16_t XOnLimit() const { return xon_limit_; }
  void SetXOnLimit(uint16_t value);
  uint16_t XOffLimit() const { return xoff_limit_; }
  void SetXOffLimit(uint16_t value);

 private:
  TzCustomComPort* port_;
  TDTRControl dtr_ = dcDefault;
  TRTSControl rts_ = rcDefault;
  TXOnXOffControl xon_xoff_ = xcDefault;
  uint16_t xon_limit_ = 0;
  uint16_t xoff_limit_ = 0;
};

/// The driver's special characters.
class TCharacters : public TPersistent {
 public:
  explicit TCharacters(TzCustomComPort* port) : port_(port) {}

  char XOn() const { return xon_; }
  void SetXOn(char value);
  char XOff() const { return xoff_; }
  void SetXOff(char value);
  char Error() const { return error_; }
  void SetError(char value);
  char Eof() const { return eof_; }
  void SetEof(char value);
  char Event() const { return event_; }
  void SetEvent(char value);

 private:
  TzCustomComPort* port_;
  char xon_ = 0x11;
  char xoff_ = 0x13;
  char error_ = 0;
  char eof_ = 0;
  char event_ = 0;
};

/// The recommended sizes, in bytes, of the driver's queues.
class TBufferSizes : public TPersistent {
 public:
  explicit TBufferSizes(TzCustomComPort* port) : port_(port) {}

  int32_t Input() const { return input_; }
  void SetInput(int32_t value);
  int32_t Output() const { return output_; }
  void SetOutput(int32_t value);

 private:
  TzCustomComPort* port_;
  int32_t input_ = 4096;
  int32_t output_ = 2048;
};

/// Transfer time-outs in milliseconds; they reach the driver as unsigned
/// 32-bit values, so -1 is 0xFFFFFFFF.
class TTimeouts : public TPersistent {
 public:
  explicit TTimeouts(TzCustomComPort* port) : port_(port) {}

  int32_t ReadInterval() const { return read_interval_; }
  void SetReadInterval(int32_t value);
  int32_t ReadMultiplier() const { return read_multiplier_; }
  void SetReadMultiplier(int32_t value);
  int32_t ReadConstant() const { return read_constant_; }
  void SetReadConstant(int32_t value);
  int32_t WriteMultiplier() const { return write_multiplier_; }
  void SetWriteMultiplier(int32_t value);
  int32_t WriteConstant() const { return write_constant_; }
  void SetWriteConstant(int32_t value);

 private:
  TzCustomComPort* port_;
  int32_t read_interval_ = 0;
  int32_t read_multiplier_ = 0;
  int32_t read_constant_ = 0;
  int32_t write_multiplier_ = 0;
  int32_t write_constant_ = 0;
};

/// The port's line settings as plain values, for the translation.
struct TLineSettings {
  TcBaudRate BaudRate = brDefault;
  TDataBits DataBits = dbDefault;
  TParity Parity = paDefault;
  TStopBits StopBits = sbDefault;
  TOptions Options;
  TDTRControl DTR = dcDefault;
  TRTSControl RTS = rcDefault;
  TXOnXOffControl XOnXOff = xcDefault;
  uint16_t XOnLimit = 0;
  uint16_t XOffLimit = 0;
  char XOn = 0x11, XOff = 0x13, Error = 0, Eof = 0, Event = 0;
};

/// The line-state record to write, from the settings and the driver's
/// current record: default values (ordinal 0) keep the driver's, the
/// characters, limits and the eight option flags are always written.
DCB LineStateFromSettings(const TLineSettings& settings, DCB current);

/// The time-out record to write: all five fields from `timeouts`.
COMMTIMEOUTS TimeoutsFromSettings(const TTimeouts& timeouts, COMMTIMEOUTS current);
