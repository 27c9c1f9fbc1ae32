#include "queue/recipient_form.h"

#include "platform/system/text.h"
#include "queue/message.h"

namespace queue {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Separator(char c) { return c == ' ' || c == '.' || c == '-'; }

// The digits of `number` when it is digits with runs of separators only
// between two of them; "" otherwise.
std::string DigitsBetweenSeparators(std::string_view number) {
  if (number.empty() || !Digit(number.front()) || !Digit(number.back())) return "";
  std::string digits;
  for (char c : number) {
    if (Digit(c)) {
      digits += c;
    } else if (!Separator(c)) {
      return "";
    }
  }
  return digits;
}

}  // namespace

std::string RecipientForm(std::string_view written) {
  // A country code never begins with 0: "+0..." is no international number,
  // and "000..." would dial one the writer never meant.
  const bool international = written.size() > 1 && written.front() == '+';
  if (international && (written[1] < '1' || written[1] > '9')) return std::string(written);
  const std::string digits = DigitsBetweenSeparators(international ? written.substr(1) : written);
  if (digits.empty()) return std::string(written);
  return international ? "00" + digits : digits;
}

std::string RecipientHint(std::string_view written) {
  const std::string form = RecipientForm(written);
  if (RecipientRefusal(form).empty() || HoldsControlCharacter(form)) return "";
  return "write ten digits beginning 06 or 07, or 00 and the country code before any other number; "
         "\"+\" stands for 00, and blanks, dots and dashes between digits are left out: "
         "\"+33 6 12 34 56 78\" is written 0033612345678";
}

}  // namespace queue
