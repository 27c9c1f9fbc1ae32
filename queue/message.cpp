#include "queue/message.h"

#include <algorithm>

#include "platform/classlib/sysutils.h"
#include "platform/system/diagnostics.h"
#include "platform/system/recipient.h"
#include "platform/system/text.h"
#include "queue/recipient_form.h"

namespace queue {

namespace {

bool SameName(std::string_view a, std::string_view b) { return LowerCase(a) == LowerCase(b); }

// Names have 1 to 64 ASCII letters, digits, dashes or underscores. A blank before the colon is
// therefore refused, not trimmed.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '_') return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

TParsed Refused(std::string reason) { return {std::nullopt, std::move(reason)}; }

}  // namespace

std::optional<std::string> TMessage::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

// The first header of that name keeps its place and takes the new value; later duplicates are
// removed, so exactly one remains.
void TMessage::SetHeader(const std::string& name, const std::string& value) {
  const auto first = std::find_if(Headers.begin(), Headers.end(),
                                  [&](const auto& h) { return SameName(h.first, name); });
  if (first == Headers.end()) {
    Headers.emplace_back(name, value);
    return;
  }
  first->second = value;
  Headers.erase(std::remove_if(first + 1, Headers.end(),
                               [&](const auto& h) { return SameName(h.first, name); }),
                Headers.end());
}

void TMessage::AddHeader(const std::string& name, const std::string& value) { Headers.emplace_back(name, value); }

void TMessage::RemoveHeader(std::string_view name) {
  std::erase_if(Headers, [&](const auto& h) { return SameName(h.first, name); });
}

// Empty means accepted. A recipient that cannot be converted is judged by its original bytes.
std::string RecipientRefusal(const std::string& recipient) {
  // The program sees the recipient in Windows-1252, as it converts arguments.
  const std::string seen = Utf8ToCp1252(recipient).value_or(recipient);
  if (RecipientAccepted(seen)) return "";
  if (HoldsControlCharacter(seen)) return "the recipient holds a control character";
  return "the recipient is neither ten characters beginning 06 or 07 nor a number beginning 00";
}

TParsed ParseMessage(std::string_view bytes) {
  if (bytes.size() > kMaxMessageFile) return Refused("the file is larger than 64 KiB");
  TMessage message;
  bool ended = false;
  // The headers the queue adds when it files a message are counted apart, so
  // that a message of 64 header lines is one again once queued for a retry.
  size_t theirs = 0, ours = 0;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      ended = true;
      break;
    }
    if (line.size() > kMaxHeaderLine) return Refused("a header line is longer than 1000 bytes");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !ValidName(line.substr(0, colon))) {
      return Refused("a header line is not \"Name: value\"");
    }
    const bool filing = std::any_of(std::begin(kFilingHeaders), std::end(kFilingHeaders),
                                    [&](const char* name) { return SameName(name, line.substr(0, colon)); });
    if (++(filing ? ours : theirs) > kMaxHeaderLines) return Refused("more than 64 header lines");
    const std::string value(TrimBlanks(line.substr(colon + 1)));
    if (HoldsControlCharacter(value) || !ValidUtf8(value)) {
      return Refused("a header value holds a control character or is not UTF-8");
    }
    message.Headers.emplace_back(std::string(line.substr(0, colon)), value);
  }
  if (!ended) return Refused("no empty line after the headers");
  message.Text = std::string(bytes);
  if (!ValidUtf8(message.Text)) return Refused("the text is not UTF-8");
  int recipients = 0;
  for (const auto& header : message.Headers) recipients += SameName(header.first, "To");
  if (recipients == 0) return Refused("no \"To:\" header");
  if (recipients > 1) return Refused("more than one \"To:\" header");
  // Stored in the form the program takes, as people may write it otherwise.
  message.SetHeader("To", RecipientForm(message.Recipient()));
  if (const std::string refusal = RecipientRefusal(message.Recipient()); !refusal.empty()) {
    return Refused(refusal);
  }
  if (JoinWords({message.Text}).empty()) return Refused("the text is empty");
  return {std::move(message), ""};
}

// Writes names and values as they stand. A line break in a value would start a new header line, so
// callers must pass values of one line.
std::string FormatMessage(const TMessage& message) {
  std::string file;
  for (const auto& [name, value] : message.Headers) file += name + ": " + value + "\n";
  return file + "\n" + message.Text;
}

std::string HeaderValue(std::string_view text) {
  std::string value(TrimBlanks(EscapeForDiagnostic(std::string(text))));
  if (value.size() <= kMaxHeaderValue) return value;
  size_t end = kMaxHeaderValue;
  // Back to the first byte of a character.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  value.resize(end);
  return value;
}

bool SafeId(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.' || name.front() == '-') return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '_' && c != '.' && c != '+') return false;
  }
  return true;
}

}  // namespace queue
