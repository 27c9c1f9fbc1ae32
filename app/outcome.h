#pragma once
// What a run came to, and the exit status it gives.

#include "sms/call_step.h"
#include "sms/nvlsms.h"

/// The outcome of one run of the program.
enum class TRunOutcome {
  roNotSent,  // nothing of the message reached the server (a failure, a close, an exception)
  roSent,     // the message was delivered
  roRefused,  // the command line, or a recipient or message the component refuses
  roUnknown,  // the call failed or stopped after it began to send the first part
};

/// The outcome's name in the run's report: "not-sent", "sent", "refused", "unknown".
const char* OutcomeName(TRunOutcome outcome);

/// The outcome of a call that ended in `state` at `step`: refused when the
/// component refused its recipient or message before dialling, unknown once
/// `first_part_begun` (the component's own mark) and not delivered.
TRunOutcome CallOutcome(TState state, TCallStep step, bool first_part_begun);

/// The process's exit status: 0 in every case, unless `opt_in` (the value of
/// OSTREL_EXIT_STATUS) is "1": then 0 sent, 1 not sent, 2 refused, 3 unknown.
int ExitStatus(TRunOutcome outcome, const char* opt_in);
