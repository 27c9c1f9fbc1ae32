#pragma once
// The causes behind the program's fixed failure texts: the device and the
// system's reason, a hint. Each is noted where it happens; the program writes
// them on channels of their own (standard error on a terminal, the system
// log), never into the notifications or the result files.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

/// Notes one cause, in UTF-8; control characters and bytes that are not
/// UTF-8 are kept as escapes (EscapeForDiagnostic). Safe from any thread.
void NoteCause(const std::string& cause);

/// The causes noted so far, oldest first, and forgets them.
std::vector<std::string> TakeCauses();

/// How many causes were noted since the program started.
size_t CauseCount();

/// Also hands each cause, as it is noted, to `listener` (on the thread that
/// notes it); an empty one hands them to nobody.
void SetCauseListener(std::function<void(const std::string&)> listener);

/// `utf8` safe to show on a terminal: control characters (C0, DEL, C1) and
/// bytes that are not UTF-8 become \xNN or \u00NN escapes. Escaping twice
/// changes nothing more.
std::string EscapeForDiagnostic(const std::string& utf8);

/// Windows-1252 text (a device name, a server's answer) as UTF-8, escaped.
std::string Cp1252ForDiagnostic(const std::string& cp1252);

/// A path inside the program as the file system names it (PathToSystem), escaped.
std::string PathForDiagnostic(const std::string& path);

/// A secret (a prepaid token, Windows-1252) reduced to what a diagnostic may
/// show of it, still Windows-1252: its first two characters and its length,
/// "Ab… (12 characters)"; a short secret shows at most half of itself.
std::string HiddenSecret(const std::string& secret);

/// HiddenSecret as UTF-8, escaped.
std::string SecretForDiagnostic(const std::string& secret);

/// The system's reason for errno value `error`: its text in the user's
/// language and its name, e.g. "Permission denied (EACCES)".
std::string SystemReason(int error);

/// Diagnostics in the user's language from here on: the catalogue of LC_MESSAGES
/// (and LANGUAGE), looked for in `locale_dir`, or in OSTREL_LOCALEDIR when
/// that is set. Only LC_MESSAGES changes: the program's own texts, dates and
/// numbers stay as they are.
void UseUserLanguage(const char* locale_dir);

/// The user's translation of the English diagnostic `english`, in UTF-8;
/// `english` itself when there is none.
std::string Translated(const char* english);

/// `pattern` with each "%s" replaced by the next of `values`, in order.
std::string Formatted(const std::string& pattern, std::initializer_list<std::string> values);
