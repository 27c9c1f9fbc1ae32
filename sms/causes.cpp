#include "sms/causes.h"

#include <exception>

#include "comport/zcomport.h"
#include "platform/system/diagnostics.h"
#include "sms/tokens.h"

namespace {

constexpr size_t kAnswerShown = 160;

bool LineBreak(char c) { return c == '\r' || c == '\n'; }

// `answer` with every token the server put between "<" and ">" (or "<" and
// the end, when the answer stops inside one) hidden: the server hands out
// tokens there, and an echoed identifier holds one.
std::string WithTokensHidden(const std::string& answer) {
  std::string shown;
  size_t pos = 0;
  for (size_t open; (open = answer.find('<', pos)) != std::string::npos;) {
    shown.append(answer, pos, open + 1 - pos);
    const size_t close = answer.find('>', open + 1);
    const size_t end = close == std::string::npos ? answer.size() : close;
    shown += HiddenSecret(answer.substr(open + 1, end - open - 1));
    pos = end;
  }
  return shown.append(answer, pos);
}

// `received` on one line for a cause: line breaks folded to blanks, tokens
// hidden, the end of a long answer only.
std::string OneLine(const std::string& received) {
  std::string answer;
  for (char c : WithTokensHidden(received)) {
    if (!LineBreak(c)) {
      answer += c;
    } else if (!answer.empty() && answer.back() != ' ') {
      answer += ' ';
    }
  }
  while (!answer.empty() && answer.back() == ' ') answer.pop_back();
  if (answer.size() <= kAnswerShown) return answer;
  return std::string("...").append(answer, answer.size() - kAnswerShown);
}

}  // namespace

TDiagnostic HandledExceptionCause() {
  try {
    throw;
  } catch (const ETokenStoreError& e) {
    return e.Cause();
  } catch (const EComError& e) {
    if (!e.Cause().Local.empty()) return e.Cause();
    const int code = static_cast<int>(e.ErrorCode());
    if (code != 0) {
      return InBothLanguages(
          [code] { return Formatted(Translated("the port failed: %s"), {SystemReason(code)}); });
    }
    return InBothLanguages([&e] {
      return Formatted(Translated("the port refused: %s"), {Cp1252ForDiagnostic(e.Message())});
    });
  } catch (const Exception& e) {
    const std::string message = Cp1252ForDiagnostic(e.Message());
    return {message, message};
  } catch (const std::exception& e) {
    const std::string message = EscapeForDiagnostic(e.what());
    return {message, message};
  } catch (...) {
    return TranslatedInBoth("an unknown exception");
  }
}

TDiagnostic AnswerCause(TAnswerer who, const std::string& received) {
  const std::string answer = OneLine(received);
  const bool modem = who == TAnswerer::aModem;
  if (answer.empty()) {
    return modem ? TranslatedInBoth("nothing came back from the modem in time")
                 : TranslatedInBoth("nothing came back from the server in time");
  }
  return InBothLanguages([&] {
    return Formatted(modem ? Translated("the modem answered \"%s\"")
                           : Translated("the server answered \"%s\""),
                     {Cp1252ForDiagnostic(answer)});
  });
}

TDiagnostic MissingPromptCause(const std::string& prompt, int seconds,
                               const std::string& received) {
  const size_t connect = received.find("CONNECT");
  const size_t line_end = received.find_first_of("\r\n", connect);
  const std::string sent = connect == std::string::npos || line_end == std::string::npos
                               ? ""
                               : OneLine(received.substr(line_end));
  return InBothLanguages([&] {
    std::string cause = Formatted(Translated("no \"%s\" from the server within %s s after CONNECT"),
                                  {Cp1252ForDiagnostic(prompt), std::to_string(seconds)});
    if (sent.empty()) return cause;
    return cause + Formatted(Translated("; it sent \"%s\""), {Cp1252ForDiagnostic(sent)});
  });
}
