#include "app/results.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/commandline.h"
#include "platform/dateutils.h"
#include "platform/inifiles.h"

extern std::string TraceText;

namespace {

// Writes `text` then CR LF to `file`, flushes and closes it; false at the
// first step that fails.
bool WriteLineAndClose(std::FILE* file, const std::string& text) {
  if (!file) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                       std::fwrite("\r\n", 1, 2, file) == 2 && std::fflush(file) == 0;
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

bool CreateAndWrite(const std::string& path, const std::string& text) {
  return WriteLineAndClose(std::fopen(path.c_str(), "wb"), text);
}

bool AppendToLog(const std::string& path, const std::string& line) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    std::FILE* created = std::fopen(path.c_str(), "wb");
    if (!created || std::fclose(created) != 0) return false;
  }
  return WriteLineAndClose(std::fopen(path.c_str(), "ab"), line);
}

// "OUI" once the letters a to z are capitals.
bool LoggingRequested(std::string value) {
  for (char& c : value) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return value == "OUI";
}

void DeleteFile(const std::string& path) {
  // The result is not looked at: a file that is missing or protected stays as it is.
  std::remove(path.c_str());
}

}  // namespace

TResultFiles TResultFiles::FromProgramPath(const std::string& program) {
  return {ChangeFileExt(program, ".ini"), ChangeFileExt(program, ".txt"),
          ChangeFileExt(program, ".trace.txt")};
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
  return configuration;
}

void DeleteResultFiles(const TConfiguration& configuration) {
  if (!configuration.FichierErreur.empty()) DeleteFile(configuration.FichierErreur);
  if (!configuration.FichierOK.empty()) DeleteFile(configuration.FichierOK);
}

std::string ResultLine(TState state, const std::string& recipient) {
  const std::string outcome = state == sError ? "Le message n'a pas pu \xEAtre envoy\xE9 au "
                                              : "Le message a \xE9t\xE9 envoy\xE9 au ";
  return FormatDateTime("dd/mm/yyyy - hh:nn:ss", std::time(nullptr)) + " - " + outcome +
         recipient;
}

void WriteResults(const TResultFiles& files, const TConfiguration& configuration,
                  const std::string& result_line, TState state, TStatusBar& status_bar) {
  auto guarded = [&](bool succeeded) {
    if (!succeeded) status_bar.SetSimpleText("");
  };
  if (configuration.Logging) guarded(AppendToLog(files.Log, result_line));
  if (configuration.Logging) guarded(CreateAndWrite(files.Trace, TraceText));
  if (!configuration.FichierErreur.empty() && state == sError) {
    guarded(CreateAndWrite(configuration.FichierErreur, result_line));
  }
  if (!configuration.FichierOK.empty() && state != sError) {
    guarded(CreateAndWrite(configuration.FichierOK, result_line));
  }
}
