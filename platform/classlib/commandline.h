#pragma once
// The command line as the program sees it: Windows-1252 arguments, with the
// full path of the running executable as argument 0.

#include <string>

class TCauseLog;

/// One argument as the system hands it, as the program takes it: valid UTF-8
/// composed and converted to Windows-1252 (ComposedUtf8ToCp1252), anything
/// else taken as Windows-1252 bytes.
std::string ArgumentFromSystem(const std::string& raw);

/// Takes the process's arguments by ArgumentFromSystem; empty ones are
/// skipped. Notes in `causes` why the
/// program's own path is unknown, when it is.
void SetCommandLine(int argc, const char* const* argv, TCauseLog& causes);

/// The number of arguments after argument 0.
int ParamCount();

/// Argument `index`; 0 is the executable's full path, "" when the system
/// cannot tell it; out of range gives "".
std::string ParamStr(int index);

/// `path` with its extension (from the last "." after the last "/") replaced
/// by `extension`, or `extension` appended when it has none.
std::string ChangeFileExt(const std::string& path, const std::string& extension);
