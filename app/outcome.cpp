#include "app/outcome.h"

#include <string_view>

const char* OutcomeName(TRunOutcome outcome) {
  switch (outcome) {
    case TRunOutcome::roSent: return "sent";
    case TRunOutcome::roRefused: return "refused";
    case TRunOutcome::roUnknown: return "unknown";
    case TRunOutcome::roNotSent: break;
  }
  return "not-sent";
}

TRunOutcome CallOutcome(TState state, TCallStep step, bool first_part_begun) {
  if (state != sError) return TRunOutcome::roSent;
  if (step == csCheck) return TRunOutcome::roRefused;
  return first_part_begun ? TRunOutcome::roUnknown : TRunOutcome::roNotSent;
}

int ExitStatus(TRunOutcome outcome, const char* opt_in) {
  if (!opt_in || std::string_view(opt_in) != "1") return 0;
  switch (outcome) {
    case TRunOutcome::roSent: return 0;
    case TRunOutcome::roRefused: return 2;
    case TRunOutcome::roUnknown: return 3;
    case TRunOutcome::roNotSent: break;
  }
  return 1;
}
