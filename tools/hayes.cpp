#include "tools/hayes.h"

#include <optional>

#include "platform/system/letter_case.h"

namespace vmodem {

namespace {

constexpr size_t kMaxCommand = 1024;

/// The step a command line stands for; nothing when it is not an AT command.
std::optional<Step> Classify(const std::string& command) {
  const std::string upper = UpperCase(command);
  if (!upper.starts_with("AT")) return std::nullopt;
  const std::string_view body = std::string_view(upper).substr(2);
  if (body.starts_with("D")) return Step::Dial;
  if (body.starts_with("Z")) return Step::Reset;
  if (body == "E0Q0X4&C1&D2") return Step::Init;
  return Step::Config;
}

const char* DialAnswer(DialResult result) {
  switch (result) {
    case DialResult::Connect: return "CONNECT 1200";
    case DialResult::Busy: return "BUSY";
    case DialResult::NoDialtone: return "NO DIALTONE";
    case DialResult::NoCarrier: return "NO CARRIER";
    case DialResult::Error: return "ERROR";
    case DialResult::Voice: return "VOICE";
    case DialResult::Silent: return nullptr;
  }
  return nullptr;
}

}  // namespace

HayesModem::HayesModem(const Options& options, Line& line, EventLog& log)
    : options_(options), line_(line), log_(log) {}

void HayesModem::Receive(std::string_view bytes) {
  size_t echoed = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (server_ || vanishing_) {
      if (server_) server_->Receive(bytes.substr(i));
      return;
    }
    const char byte = bytes[i];
    if (byte == '\n') continue;
    if (byte != '\r') {
      if (command_.size() < kMaxCommand) {
        command_ += byte;
      } else {
        overflow_ = true;  // answered ERROR at its CR
      }
      continue;
    }
    // The echo of the line goes out before its answer.
    if (echo_ && !options_.silent) line_.Echo(bytes.substr(echoed, i + 1 - echoed));
    echoed = i + 1;
    Execute(command_);
    command_.clear();
    overflow_ = false;
  }
  if (echo_ && !options_.silent && echoed < bytes.size()) line_.Echo(bytes.substr(echoed));
}

void HayesModem::Execute(const std::string& command) {
  if (command.empty()) return;
  const std::optional<Step> step = Classify(command);
  // The answer's delay counts from the moment the command is stamped with.
  const Micros at =
      log_.Write("COMMAND", std::string(step ? StepName(*step) : "invalid") + " " + Escaped(command));
  if (step && options_.vanish_at == *step) {
    vanishing_ = true;
    line_.VanishAfter(0, at, *step);
    return;
  }
  if (options_.silent) return;
  if (!step || overflow_) {
    Result("ERROR", options_.answer_delay_ms, at);
    return;
  }
  if (options_.fail_at == *step) {
    log_.Write("FAIL", StepName(*step));
    Result("ERROR", options_.answer_delay_ms, at);
    return;
  }
  if (*step == Step::Dial) {
    Dial(at);
    return;
  }
  if (*step == Step::Reset) echo_ = true;
  ApplyEcho(std::string_view(command).substr(2));
  Result("OK", options_.answer_delay_ms, at);
}

void HayesModem::ApplyEcho(std::string_view body) {
  for (size_t i = 0; i + 1 < body.size(); ++i) {
    if (body[i] != 'E' && body[i] != 'e') continue;
    if (body[i + 1] == '0') echo_ = false;
    if (body[i + 1] == '1') echo_ = true;
  }
}

void HayesModem::Dial(Micros at) {
  const char* answer = DialAnswer(options_.dial_result);
  if (answer == nullptr) {
    log_.Write("FAIL", StepName(Step::Dial));
    return;
  }
  if (options_.dial_result != DialResult::Connect) {
    log_.Write("FAIL", StepName(Step::Dial));
    Result(answer, options_.dial_delay_ms, at);
    return;
  }
  server_ = std::make_unique<SmsServer>(options_, line_, log_);
  server_->Open("\r\n" + std::string(answer) + "\r\n", {"RESULT", answer}, options_.dial_delay_ms, at);
}

void HayesModem::Result(std::string_view text, int delay_ms, Micros from) {
  line_.Answer("\r\n" + std::string(text) + "\r\n", delay_ms, from, {{"RESULT", std::string(text)}});
}

}  // namespace vmodem
