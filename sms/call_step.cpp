#include "sms/call_step.h"

const char* CallStepName(TCallStep step) {
  switch (step) {
    case csCheck: return "check";
    case csPrepare: return "prepare";
    case csPort: return "port";
    case csReset: return "reset";
    case csInit: return "init";
    case csConfig: return "config";
    case csDial: return "dial";
    case csSync: return "sync";
    case csId: return "id";
    case csRecipient: return "recipient";
    case csPart1: return "part1";
    case csPart2: return "part2";
    case csHold: return "hold";
    case csDone: return "done";
  }
  return "check";
}
