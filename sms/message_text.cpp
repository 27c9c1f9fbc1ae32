#include "sms/message_text.h"

#include "platform/classlib/commandline.h"
#include "sms/encoding.h"

namespace {

bool Blank(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string JoinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!word.empty()) text += word + " ";
  }
  size_t first = 0;
  while (first < text.size() && Blank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && Blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::vector<TDiagnostic> MessageWarnings(const std::string& message) {
  std::vector<TDiagnostic> warnings;
  if (message.size() > kMaxCharacters) {
    warnings.push_back(InBothLanguages([&] {
      return Formatted(Translated("the message has %s characters: only the first %s are sent"),
                       {std::to_string(message.size()), std::to_string(kMaxCharacters)});
    }));
  }
  const std::string lost = SentAsFullStops(message);
  if (!lost.empty()) {
    std::string listed;
    for (const char c : lost) {
      listed += (listed.empty() ? "\"" : ", \"") + Cp1252ForDiagnostic({c}) + "\"";
    }
    warnings.push_back(InBothLanguages([&] {
      return Formatted(Translated("the server's character set lacks %s: sent as \".\""), {listed});
    }));
  }
  return warnings;
}

std::vector<TDiagnostic> WarningsForWords(const std::vector<std::string>& words) {
  std::vector<std::string> taken;
  for (const std::string& word : words) taken.push_back(ArgumentFromSystem(word));
  return MessageWarnings(JoinWords(taken));
}
