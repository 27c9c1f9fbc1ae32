#include "sms/causes.h"

#include <exception>

#include "comport/zcomport.h"
#include "platform/diagnostics.h"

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

}  // namespace

std::string HandledExceptionCause() {
  try {
    throw;
  } catch (const EComError& e) {
    if (e.ErrorCode() != 0) return "the port failed: " + SystemReason(static_cast<int>(e.ErrorCode()));
    return "the port refused: " + Cp1252ForDiagnostic(e.Message());
  } catch (const Exception& e) {
    return Cp1252ForDiagnostic(e.Message());
  } catch (const std::exception& e) {
    return EscapeForDiagnostic(e.what());
  } catch (...) {
    return "an unknown exception";
  }
}

std::string AnswerCause(const std::string& who, const std::string& received) {
  std::string answer;
  for (char c : WithTokensHidden(received)) {
    if (!LineBreak(c)) {
      answer += c;
    } else if (!answer.empty() && answer.back() != ' ') {
      answer += ' ';
    }
  }
  while (!answer.empty() && answer.back() == ' ') answer.pop_back();
  if (answer.empty()) return "nothing came back from " + who + " in time";
  const std::string shown = answer.size() > kAnswerShown
                                ? std::string("...").append(answer, answer.size() - kAnswerShown)
                                : answer;
  return who + " answered \"" + Cp1252ForDiagnostic(shown) + "\"";
}
