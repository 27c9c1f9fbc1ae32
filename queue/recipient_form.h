#pragma once
// Recipients as people write them ("+33 6 12 34 56 78", "06.12.34.56.78"),
// brought to the one form the program takes, so that the queue stores and
// passes on only numbers the program accepts.

#include <string>
#include <string_view>

namespace queue {

/// `written` in the form the program takes: "+" and a country code become "00"
/// and the country code, and the blanks, dots and dashes between two digits
/// are left out. Anything that is not such a number (a letter, a bracket, a
/// separator at either end, "+" before a 0 or a separator) is returned
/// unchanged, so that the program's own rule refuses it with its reason.
std::string RecipientForm(std::string_view written);

/// What to tell the user whose recipient the program refuses even in its
/// form (RecipientRefusal of RecipientForm); "" when it is taken, or when the
/// reason alone says it (a control character).
std::string RecipientHint(std::string_view written);

}  // namespace queue
