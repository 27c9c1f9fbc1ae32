#include "app/usage.h"

#include "app/results.h"
#include "app/version.h"
#include "platform/classlib/commandline.h"
#include "platform/system/diagnostics.h"

std::optional<std::string> RequestedInformation() {
  if (ParamCount() != 1) return std::nullopt;
  const std::string argument = ParamStr(1);
  if (argument == "--help" || argument == "-h") return HelpText(ParamStr(0));
  if (argument == "--version" || argument == "-V") return std::string("ostrel ") + kOstrelVersion + "\n";
  return std::nullopt;
}

std::string HelpText(const std::string& program) {
  const TResultFiles files = TResultFiles::FromProgramPath(program);
  return "Usage: ostrel RECIPIENT WORD...\n"
         "Sends one SMS through a Hayes modem to the SMS server, then ends by itself.\n"
         "RECIPIENT is ten digits beginning 06 or 07, or a number beginning 00 (sent as +);\n"
         "the words make the message, joined by single blanks. Any other command line\n"
         "sends nothing and ends after about a second.\n"
         "\n"
         "Files next to the program:\n"
         "  " + PathForDiagnostic(files.Configuration) + "\n"
         "      the configuration, section [OSTREL]: Port (COM1 = /dev/ttyS0, or a device\n"
         "      path), INIT, Prefixe, FichierErreur, FichierOK, LOG (OUI: log and trace)\n"
         "  " + PathForDiagnostic(files.Log) + "\n"
         "      the log, one result line per call\n"
         "  " + PathForDiagnostic(files.Trace) + "\n"
         "      every progress message of the last call\n"
         "Prepaid tokens: $XDG_CONFIG_HOME/ostrel/registry.reg (~/.config/ostrel/registry.reg\n"
         "when XDG_CONFIG_HOME is unset).\n"
         "\n"
         "Environment:\n"
         "  OSTREL_UI=window|terminal|none  the front end (default: a window on a display,\n"
         "                                  a line on a terminal, else nothing)\n"
         "  OSTREL_INI=PATH                 read PATH instead of the configuration beside the\n"
         "                                  program; the log and trace then lie beside PATH\n"
         "  OSTREL_EXIT_STATUS=1            exit 0 when sent, 1 when not sent, 2 when refused\n"
         "                                  (the command line, the recipient or the message),\n"
         "                                  3 when unknown: the call failed after it began to\n"
         "                                  send the message (otherwise always 0)\n"
         "  OSTREL_REPORT=PATH              leave the outcome in PATH for other programs:\n"
         "                                  OUTCOME=, STEP=, RESULT=, CAUSE=, WARNING= lines\n"
         "  DISPLAY, WAYLAND_DISPLAY        the display of the window\n"
         "  XDG_CONFIG_HOME, HOME           where the prepaid tokens live\n"
         "  LANGUAGE, LC_ALL, LC_MESSAGES,  the language of the diagnostics (English, French)\n"
         "  LANG                            and of the system's error texts\n"
         "  OSTREL_LOCALEDIR=DIR            the translations' catalogues (for tests)\n"
         "  OSTREL_SYSLOG_SOCKET            a datagram socket that receives the system log\n"
         "                                  line instead of /dev/log (for tests)\n"
         "\n"
         "Why a run failed goes to standard error, terminal or not, with its result line;\n"
         "a run that went well writes nothing there but a warning when the message is cut\n"
         "or holds characters sent as \".\". Every run leaves one line in the system log,\n"
         "in English: journalctl -t ostrel\n"
         "\n"
         "  -h, --help     this text\n"
         "  -V, --version  the version\n";
}

std::string UsageLine() {
  return Translated("Usage: ostrel RECIPIENT WORD... (ostrel --help tells more)");
}
