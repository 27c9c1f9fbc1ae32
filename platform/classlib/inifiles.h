#pragma once
// INI files read by the rules of the Windows private-profile functions. The
// file is read once, when the object is made, and never written.
//
// - A line "[name]" opens a section; a line "key=value" in a section gives a
//   value. Names compare without regard to ASCII letter case.
// - Blanks (space, tab) around names and values are dropped; a value enclosed
//   in one pair of double or single quotes loses them, blanks inside kept.
// - A value is taken at most 2047 characters long (after losing its quotes).
// - Lines end with LF or CR LF. A line beginning with ";" is a comment; a line
//   without "=" or with nothing before it, and a line before the first
//   section, are ignored. A ";" later in a line is part of the value.
// - The first occurrence wins: of a key within its section, and of a section
//   whose name appears twice (the later one's keys are not seen).
// - A "[" line without "]" opens no section: the lines after it up to the
//   next section are ignored.
// - A file that is missing, unreadable or not a regular file reads as empty.

#include <map>
#include <string>

#include "platform/system/diagnostics.h"

class TIniFile {
 public:
  explicit TIniFile(const std::string& file_name);

  const std::string& FileName() const { return file_name_; }

  /// Why the file was not read, in UTF-8: the system's reason, or that it is
  /// not a regular file; empty when it was read.
  const TDiagnostic& Unread() const { return unread_; }

  /// The value of `key` in `section`; `default_value` when the file, the
  /// section or the key is missing. A key present with no value gives "".
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value) const;

 private:
  using TKeys = std::map<std::string, std::string>;

  void Parse(const std::string& text);

  std::string file_name_;
  TDiagnostic unread_;
  std::map<std::string, TKeys> sections_;  // by lower-case name
};
