#pragma once
// What the queue's tests of minutes share: the length of a call on the
// virtual modem, a wait whose bound leaves out the machine's stalls, and the
// fields a modem received.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/machine_stalls.h"
#include "support/vmodem_harness.h"

namespace queue_calls {

// Every call holds the line for 15 s after the server's first prompt: a call
// lasts about 20 s, a test that makes ten in a row a few minutes.
constexpr int kCallMs = 25000;

using support::WaitUntil;

// The fields a modem received at `step` (id, recipient, part1, part2).
inline std::vector<std::string> Fields(const std::string& log, const std::string& step) {
  std::vector<std::string> fields;
  for (const auto& event : e2e::LogEvents(log)) {
    const std::string prefix = "FIELD " + step + " ";
    if (event.rfind(prefix, 0) == 0) fields.push_back(event.substr(prefix.size()));
  }
  return fields;
}

}  // namespace queue_calls
