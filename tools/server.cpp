#include "tools/server.h"

#include <utility>

namespace vmodem {

namespace {

constexpr char kSeparator = 0x13;  // SEP, then the code of the ENVOI key
constexpr char kEnvoi = 0x41;
constexpr size_t kMaxField = 65536;

// Cursor off, cursor to row 2 column 1, erase to the end of the row, white; after
// the prompt: normal attributes, cursor on.
constexpr std::string_view kCodesBefore = "\x14\x1F\x42\x41\x18\x1B\x47";
constexpr std::string_view kCodesAfter = "\x1B\x40\x11";

}  // namespace

SmsServer::SmsServer(const Options& options, Line& line, EventLog& log)
    : options_(options), line_(line), log_(log) {}

std::string SmsServer::Prompt(std::string_view text) const {
  if (options_.control_codes) {
    return std::string(kCodesBefore) + std::string(text) + std::string(kCodesAfter);
  }
  return "\r\n" + std::string(text);
}

void SmsServer::Open(std::string_view connect_answer, LogEntry connect_entry, int connect_delay_ms,
                     Micros from) {
  const bool vanish = options_.vanish_at == Step::Sync;
  const bool fail = options_.fail_at == Step::Sync;
  if (options_.id_with_connect && !vanish && !fail) {
    line_.Answer(std::string(connect_answer) + Prompt("Id?"), connect_delay_ms, from,
                 {std::move(connect_entry), PromptEntry("Id?")});
    return;
  }
  // "Id?" follows CONNECT: its delay counts from the moment CONNECT went out.
  line_.Answer(connect_answer, connect_delay_ms, from, {std::move(connect_entry)});
  const int id_delay_ms = options_.id_with_connect ? 0 : options_.id_delay_ms;
  if (vanish) {
    mute_ = true;
    line_.VanishAfter(id_delay_ms, from, Step::Sync);
  } else if (fail) {
    mute_ = true;
    log_.Write("FAIL", StepName(Step::Sync));
  } else {
    line_.Answer(Prompt("Id?"), id_delay_ms, from, {PromptEntry("Id?")});
  }
}

void SmsServer::Receive(std::string_view bytes) {
  for (const char byte : bytes) Take(byte);
}

void SmsServer::Take(char byte) {
  if (separator_pending_) {
    separator_pending_ = false;
    if (byte == kEnvoi) {
      TakeField(field_);
      field_.clear();
      return;
    }
    if (field_.size() < kMaxField) field_ += kSeparator;
  }
  if (byte == kSeparator) {
    separator_pending_ = true;
  } else if (field_.size() < kMaxField) {
    field_ += byte;
  }
}

void SmsServer::TakeField(const std::string& field) {
  if (mute_) {
    log_.Write("FIELD", "ignored " + Escaped(field));
    return;
  }
  const Micros at = log_.Write("FIELD", std::string(StepName(step_)) + " " + Escaped(field));
  if (options_.vanish_at == step_) {
    mute_ = true;
    line_.VanishAfter(0, at, step_);
    return;
  }
  if (options_.fail_at == step_) {
    mute_ = true;
    log_.Write("FAIL", StepName(step_));
    return;
  }
  Answer(field, at);
}

void SmsServer::Answer(const std::string& field, Micros from) {
  const int delay = options_.answer_delay_ms;
  switch (step_) {
    case Step::Id:
      if (options_.expect_id && field != *options_.expect_id) {
        log_.Write("REFUSED");
        line_.Answer("\r\nIdentifiant inconnu" + Prompt("Id?"), delay, from, {PromptEntry("Id?")});
        return;
      }
      line_.Answer(Prompt("numero?"), delay, from, {PromptEntry("numero?")});
      step_ = Step::Recipient;
      return;
    case Step::Recipient:
      line_.Answer(Prompt("message?"), delay, from, {PromptEntry("message?")});
      step_ = Step::Part1;
      return;
    case Step::Part1:
      if (options_.token) {
        line_.Answer("\r\n<" + *options_.token + ">" + Prompt("suite?"), delay, from,
                     {{"TOKEN", Escaped(*options_.token)}, PromptEntry("suite?")});
      } else {
        line_.Answer(Prompt("suite?"), delay, from, {PromptEntry("suite?")});
      }
      step_ = Step::Part2;
      return;
    default:  // the second part
      line_.Answer(Prompt("numero?"), delay, from, {PromptEntry("numero?")});
      step_ = Step::Recipient;  // the server asks for a next recipient
      return;
  }
}

}  // namespace vmodem
