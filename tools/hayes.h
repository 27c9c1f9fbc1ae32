#pragma once
// The Hayes modem in command mode: command lines ended by CR, echo, verbose
// result codes, the dial. Once connected it hands every byte to the server.

#include <memory>
#include <string>
#include <string_view>

#include "tools/line.h"
#include "tools/options.h"
#include "tools/record.h"
#include "tools/server.h"

namespace vmodem {

/// One call's modem: made when a program opens the device, dropped at hang-up,
/// so every call starts from the stored profile (echo on, command mode).
class HayesModem {
 public:
  HayesModem(const Options& options, Line& line, EventLog& log);

  void Receive(std::string_view bytes);

 private:
  void Execute(const std::string& command);
  void Dial(Micros at);
  void Result(std::string_view text, int delay_ms, Micros from);
  void ApplyEcho(std::string_view body);

  const Options& options_;
  Line& line_;
  EventLog& log_;
  bool echo_ = true;
  bool vanishing_ = false;
  bool overflow_ = false;
  std::string command_;
  std::unique_ptr<SmsServer> server_;  // set once connected
};

}  // namespace vmodem
