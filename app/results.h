#pragma once
// The job's configuration and the files that carry its outcome to the caller.

#include <string>

#include "platform/system/diagnostics.h"
#include "sms/nvlsms.h"

class TCauseLog;

/// The files named after the program's own path.
struct TResultFiles {
  std::string Configuration;  // ".ini"
  std::string Log;            // ".txt"
  std::string Trace;          // ".trace.txt"

  static TResultFiles FromProgramPath(const std::string& program);
  /// The files of one run: named after `configuration` when the caller names
  /// one (OSTREL_INI), else after the program's own path.
  static TResultFiles ForRun(const std::string& program, const char* configuration);
};

/// The values of section "OSTREL" of the configuration file.
struct TConfiguration {
  std::string Init;
  std::string Prefixe;
  std::string Port = "COM1";
  std::string FichierErreur;
  std::string FichierOK;
  bool Logging = false;
  TDiagnostic Unread;  // why the file was not read; empty when it was
};

/// Reads the configuration file once; a missing file, section or key gives
/// the defaults.
TConfiguration ReadConfiguration(const std::string& file_name);

/// Deletes the failure file, then the success file; failures are passed over.
void DeleteResultFiles(const TConfiguration& configuration);

/// "dd/mm/yyyy - hh:nn:ss - " and the French outcome for `recipient`.
std::string ResultLine(TState state, const std::string& recipient);

/// Writes the log, the trace (`trace_text`), the failure and the success
/// file, in that order, each on its own: a write that fails is abandoned and
/// the next one still runs. False when any of them failed; why the log or
/// the trace was not written is noted in `causes`.
bool WriteResults(const TResultFiles& files, const TConfiguration& configuration,
                  const std::string& result_line, TState state, const std::string& trace_text,
                  TCauseLog& causes);
