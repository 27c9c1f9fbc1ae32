#pragma once
// What a run came to, and the exit status it gives.

/// The outcome of one run of the program.
enum class TRunOutcome {
  roNotSent,  // the call failed or never ran (closed early, an exception)
  roSent,     // the message was delivered
  roRefused,  // the command line was refused: nothing was sent
};

/// The process's exit status: 0 in every case, unless `opt_in` (the value of
/// OSTREL_EXIT_STATUS) is "1": then 0 sent, 1 not sent, 2 refused.
int ExitStatus(TRunOutcome outcome, const char* opt_in);
