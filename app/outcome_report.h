#pragma once
// The run's report for other programs (OSTREL_REPORT): its outcome, the step
// where it ended, the result line, the causes and the warnings, one
// "KEY=VALUE" a line in UTF-8, in English, written whole or not at all.

#include <string>
#include <vector>

#include "app/outcome.h"
#include "platform/system/diagnostics.h"

/// Where a run ended before its call: the job never ran (the run was closed
/// during its first second, or stopped on an exception), or its command line
/// was refused. Every other step is the call's (CallStepName).
inline constexpr char kStepStart[] = "start";
inline constexpr char kStepCommandLine[] = "command-line";

/// What the report says.
struct TOutcomeReport {
  TRunOutcome Outcome = TRunOutcome::roNotSent;
  std::string Step = kStepStart;
  std::string Result;                 // the result line (Windows-1252); empty when none was made
  std::vector<std::string> Causes;    // UTF-8, escaped (as TCauseLog keeps them)
  std::vector<std::string> Warnings;  // UTF-8, escaped
};

/// The report's text: OUTCOME=, STEP=, RESULT= (always, empty when there is
/// no result line), then a CAUSE= line for each cause and a WARNING= line for
/// each warning, in order. Every value is escaped, so none holds a line break.
std::string OutcomeReportText(const TOutcomeReport& report);

/// Writes the report to `path` (the program's text), replacing it whole;
/// empty when it was written, else why not.
TDiagnostic WriteOutcomeReport(const std::string& path, const TOutcomeReport& report);
