#pragma once
// The videotex SMS server behind the modem, once the call is connected: it asks
// for the identifier, the recipient and the two parts of the message, each field
// ended by the ENVOI key (0x13 0x41), and may hand out a token.

#include <string>
#include <string_view>

#include "tools/line.h"
#include "tools/options.h"
#include "tools/record.h"

namespace vmodem {

class SmsServer {
 public:
  SmsServer(const Options& options, Line& line, EventLog& log);

  /// Sends the modem's CONNECT answer, then the first prompt: in the same burst
  /// or a moment later, as the scenario says; delays count from `from`.
  void Open(std::string_view connect_answer, LogEntry connect_entry, int connect_delay_ms, Micros from);

  void Receive(std::string_view bytes);

 private:
  void Take(char byte);
  void TakeField(const std::string& field);
  void Answer(const std::string& field, Micros from);
  std::string Prompt(std::string_view text) const;
  LogEntry PromptEntry(std::string_view text) const { return {"PROMPT", std::string(text)}; }

  const Options& options_;
  Line& line_;
  EventLog& log_;
  Step step_ = Step::Id;
  bool mute_ = false;  // stopped answering: a failure or a vanish was asked
  bool separator_pending_ = false;
  std::string field_;
};

}  // namespace vmodem
