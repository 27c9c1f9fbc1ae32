#pragma once
// What a run leaves beside its result files: the cause of a missing
// configuration, one line in the system log, in English whoever the caller
// is, and the report OSTREL_REPORT asks for.

#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/outcome_report.h"
#include "platform/system/diagnostics.h"

/// The run's side of its one line in the system log and of its report: the
/// causes noted outside its call (the program's own path, the configuration,
/// the log and the trace) and, once the job has run, the call's; whether the
/// line was written; what the run came to so far.
struct TRunReport {
  TCauseLog Causes;
  bool Written = false;
  TRunOutcome Outcome = TRunOutcome::roNotSent;
  std::string Step = kStepStart;
  std::string Result;                 // the result line (Windows-1252), once made
  std::vector<std::string> Warnings;  // UTF-8, escaped
};

/// Writes the run's report to the file OSTREL_REPORT names, when it names
/// one; a report that cannot be written is said on standard error and in
/// the system log.
void WriteRequestedReport(const TRunReport& report);

/// Notes in `causes` that the configuration file `path` was not read, and
/// that the defaults are used, when `unread` says why; nothing when it is empty.
void NoteUnreadableConfiguration(const std::string& path, const TDiagnostic& unread,
                                 TCauseLog& causes);

/// The system log's line about the call to `recipient` (argument 1 as
/// written, Windows-1252), in English: the outcome, the failed step's text
/// (empty when it was sent) and the causes noted during the run (in English,
/// as TCauseLog keeps them: UTF-8, escaped).
std::string RunReportLine(const std::string& recipient, bool sent, const std::string& failure,
                          const std::vector<std::string>& causes);

/// Writes the line of RunReportLine, with the causes of `report`, to the
/// system log: as information when sent, as an error otherwise.
void ReportRun(TRunReport& report, const std::string& recipient, bool sent,
               const std::string& failure);

/// The system log's line about a refused command line, in English: its
/// `reasons` (RefusalReasons, in English), then the recipient when
/// `recipient` is one.
std::string RefusalReportLine(const std::string& recipient,
                              const std::vector<std::string>& reasons);

/// Writes the line of RefusalReportLine to the system log, as an error, and
/// keeps the reasons as the run's causes for its report.
void ReportRefusal(TRunReport& report, const std::string& recipient, const TCauseLog& reasons);

/// The run stopped on an exception that nothing else handled (the
/// application could not be made, or its loop raised): says why on standard
/// error, and writes the run's line as not sent, with `cause` after the
/// causes of `report`, unless the line was written already.
void ReportStoppedRun(TRunReport& report, const std::string& recipient, const TDiagnostic& cause);
