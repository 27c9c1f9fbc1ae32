#include "app/results.h"

#include <ctime>

#include "platform/classlib/commandline.h"
#include "platform/classlib/dateutils.h"
#include "platform/classlib/inifiles.h"
#include "platform/classlib/sysutils.h"
#include "platform/system/diagnostics.h"
#include "platform/system/fileutils.h"
#include "platform/system/text.h"

namespace {

// "OUI" once the letters a to z are capitals.
bool LoggingRequested(const std::string& value) { return UpperCase(value) == "OUI"; }

// The log and the trace are shared by every user of the program: whoever
// looks after them learns why one was not written.
// `pattern` names the file: "log %s not written: %s" or the trace's.
bool Noted(const char* pattern, const std::string& path, const TFileWrite& write,
           TCauseLog& causes) {
  if (!write.written) {
    causes.Note(InBothLanguages([&] {
      return Formatted(Translated(pattern), {PathForDiagnostic(path), InThisLanguage(write.reason)});
    }));
  }
  return write.written;
}

}  // namespace

TResultFiles TResultFiles::FromProgramPath(const std::string& program) {
  return {ChangeFileExt(program, ".ini"), ChangeFileExt(program, ".txt"),
          ChangeFileExt(program, ".trace.txt")};
}

TResultFiles TResultFiles::ForRun(const std::string& program, const char* configuration) {
  if (configuration == nullptr || *configuration == '\0') return FromProgramPath(program);
  // A system name, like the program's own path: Windows-1252 inside.
  const std::string path = PathFromSystem(configuration);
  TResultFiles files = FromProgramPath(path);
  files.Configuration = path;
  return files;
}

TConfiguration ReadConfiguration(const std::string& file_name) {
  const TIniFile ini(file_name);
  TConfiguration configuration;
  configuration.Init = ini.ReadString("OSTREL", "INIT", "");
  configuration.Prefixe = ini.ReadString("OSTREL", "Prefixe", "");
  configuration.Port = ini.ReadString("OSTREL", "Port", "COM1");
  configuration.FichierErreur = ini.ReadString("OSTREL", "FichierErreur", "");
  configuration.FichierOK = ini.ReadString("OSTREL", "FichierOK", "");
  configuration.Logging = LoggingRequested(ini.ReadString("OSTREL", "LOG", ""));
  configuration.Unread = ini.Unread();
  return configuration;
}

void DeleteResultFiles(const TConfiguration& configuration) {
  // The outcome is not looked at: a file that is missing or protected, or a
  // path that names no file, stays as it is.
  if (!configuration.FichierErreur.empty()) DeleteFile(configuration.FichierErreur);
  if (!configuration.FichierOK.empty()) DeleteFile(configuration.FichierOK);
}

std::string ResultLine(TState state, const std::string& recipient) {
  const std::string outcome = state == sError ? "Le message n'a pas pu \xEAtre envoy\xE9 au "
                                              : "Le message a \xE9t\xE9 envoy\xE9 au ";
  return FormatDateTime("dd/mm/yyyy - hh:nn:ss", std::time(nullptr)) + " - " + outcome + recipient;
}

bool WriteResults(const TResultFiles& files, const TConfiguration& configuration,
                  const std::string& result_line, TState state, const std::string& trace_text,
                  TCauseLog& causes) {
  bool all_written = true;
  auto guarded = [&](bool written) { all_written = written && all_written; };
  const std::string line = result_line + "\r\n";
  if (configuration.Logging) {
    guarded(Noted(TranslatedLater("log %s not written: %s"), files.Log,
                  AppendFile(files.Log, line, TNewFile::nfShared), causes));
    guarded(Noted(TranslatedLater("trace %s not written: %s"), files.Trace,
                  RewriteFile(files.Trace, trace_text + "\r\n", TNewFile::nfShared), causes));
  }
  if (!configuration.FichierErreur.empty() && state == sError) {
    guarded(RewriteFile(configuration.FichierErreur, line).written);
  }
  if (!configuration.FichierOK.empty() && state != sError) {
    guarded(RewriteFile(configuration.FichierOK, line).written);
  }
  return all_written;
}
