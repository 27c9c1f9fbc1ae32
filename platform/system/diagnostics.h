#pragma once
// The causes behind the program's fixed failure texts: the device and the
// system's reason, a hint. Each is noted where it happens; the program writes
// them on channels of their own (standard error on a terminal, the system
// log), never into the notifications or the result files.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

/// A diagnostic in both of the languages it is given in, UTF-8: English for
/// the system log and the run's report, so that they read alike whoever the
/// caller is, and the user's language for standard error.
struct TDiagnostic {
  std::string English;
  std::string Local;
};

/// `make` run twice on this thread: first with Translated, SystemReason and
/// InThisLanguage giving English, then in the user's language.
TDiagnostic InBothLanguages(const std::function<std::string()>& make);

/// The half of `diagnostic` in the language that InBothLanguages is making
/// on this thread; the user's anywhere else.
const std::string& InThisLanguage(const TDiagnostic& diagnostic);

/// The causes of one call, or of one run outside its call, oldest first.
/// Whoever does the work is handed the log (or raises an exception that
/// carries the cause), so a cause is never blamed on a step it did not come
/// from. Safe from any thread.
class TCauseLog {
 public:
  using TListener = std::function<void(const std::string&)>;

  /// Notes one cause; control characters and bytes that are not UTF-8 are
  /// kept as escapes (EscapeForDiagnostic). The listener hears of it, in the
  /// user's language, at once, on the thread that notes it.
  void Note(const TDiagnostic& cause);
  /// A cause that reads the same in every language.
  void Note(const std::string& cause) { Note(TDiagnostic{cause, cause}); }

  /// Adds the causes that `other` noted (and its listener heard), as they are.
  void Keep(const TCauseLog& other);

  /// The causes noted so far, oldest first, in the user's language.
  std::vector<std::string> Noted() const;
  /// The same in English.
  std::vector<std::string> NotedInEnglish() const;

  /// Forgets the causes noted so far.
  void Clear();

  /// Hands each cause, as it is noted, to `listener`; an empty one hands
  /// them to nobody.
  void SetListener(TListener listener);

 private:
  mutable std::mutex mutex_;
  std::vector<TDiagnostic> causes_;
  TListener listener_;
};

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

/// SystemReason in both languages.
TDiagnostic SystemReasonInBoth(int error);

/// The English diagnostic `english` with its translation.
TDiagnostic TranslatedInBoth(const char* english);

/// Diagnostics in the user's language from here on: the catalogue of LC_MESSAGES
/// (and LANGUAGE), looked for in `locale_dir`, or in OSTREL_LOCALEDIR when
/// that is set. Only LC_MESSAGES changes: the program's own texts, dates and
/// numbers stay as they are.
void UseUserLanguage(const char* locale_dir);

/// The user's translation of the English diagnostic `english`, in UTF-8;
/// `english` itself when there is none, or while InBothLanguages makes English.
std::string Translated(const char* english);

/// Marks `english` for the catalogue where it is translated later, by
/// whoever it is handed to (after errno was read, say); gives it unchanged.
constexpr const char* TranslatedLater(const char* english) { return english; }

/// `pattern` with each "%s" replaced by the next of `values`, in order.
std::string Formatted(const std::string& pattern, std::initializer_list<std::string> values);
