#pragma once
// Where a call stands, or where it ended: the steps of the send sequence,
// with the names that other programs read in the run's report.

#include <cstdint>

enum TCallStep : uint8_t {
  csCheck,      // the recipient and the message are looked at; nothing dialled
  csPrepare,    // the port object is made and set up
  csPort,       // 1: the port is opened
  csReset,      // 2: ATZ
  csInit,       // 3: ATE0Q0X4&C1&D2
  csConfig,     // 4: the configured command
  csDial,       // 5: the dial, up to CONNECT
  csSync,       // 6: the server's "Id?"
  csId,         // 7: the identifier, up to "numero?"
  csRecipient,  // 8: the recipient, up to "message?"
  csPart1,      // 9: the first part, up to "suite?"
  csPart2,      // 10: the second part, up to "numero?"
  csHold,       // 11: the line held after the server took the message
  csDone,       // the call is over and the message delivered
};

/// The step's name as the report gives it: "check", "prepare", "port",
/// "reset", "init", "config", "dial", "sync", "id", "recipient", "part1",
/// "part2", "hold", "done".
const char* CallStepName(TCallStep step);
