#pragma once
// What a run that called the component leaves beside its result files: the
// cause of a missing configuration, and one line in the system log.

#include <string>
#include <vector>

/// Notes that the configuration file `path` was not read, and that the
/// defaults are used, when `unread` says why; nothing when it is empty.
void NoteUnreadableConfiguration(const std::string& path, const std::string& unread);

/// The system log's line about the call to `recipient` (argument 1 as
/// written, Windows-1252): the outcome, the failed step's text (empty when
/// it was sent) and the causes noted during the run (as NoteCause keeps
/// them: UTF-8, escaped).
std::string RunReportLine(const std::string& recipient, bool sent, const std::string& failure,
                          const std::vector<std::string>& causes);

/// Writes the line of RunReportLine, with the causes noted so far, to the
/// system log: as information when sent, as an error otherwise.
void ReportRun(const std::string& recipient, bool sent, const std::string& failure);
