#include "app/outcome.h"

#include <string_view>

int ExitStatus(TRunOutcome outcome, const char* opt_in) {
  if (!opt_in || std::string_view(opt_in) != "1") return 0;
  switch (outcome) {
    case TRunOutcome::roSent: return 0;
    case TRunOutcome::roRefused: return 2;
    case TRunOutcome::roNotSent: break;
  }
  return 1;
}
