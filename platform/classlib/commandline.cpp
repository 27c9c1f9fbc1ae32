#include "platform/classlib/commandline.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/system/diagnostics.h"
#include "platform/system/text.h"

namespace {

std::vector<std::string>& Arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

// Empty when the system does not say (no /proc), which `causes` is told:
// argument 0 names the program only as its caller chose, often relative to
// another folder or to none, so the program then has no files beside it.
std::string ExecutablePath(TCauseLog& causes) {
  std::string buffer(PATH_MAX, '\0');
  ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0) {
    const int error = errno;
    causes.Note(InBothLanguages([error] {
      return Formatted(Translated("the program's own path cannot be read from /proc/self/exe: "
                                  "%s; no file beside the program is used"),
                       {SystemReason(error)});
    }));
    return "";
  }
  buffer.resize(static_cast<size_t>(length));
  return buffer;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv, TCauseLog& causes) {
  auto& arguments = Arguments();
  arguments.clear();
  arguments.push_back(PathFromSystem(ExecutablePath(causes)));
  for (int i = 1; i < argc; ++i) {
    const std::string raw = argv[i];
    if (!raw.empty()) arguments.push_back(ArgumentFromSystem(raw));
  }
}

std::string ArgumentFromSystem(const std::string& raw) {
  return ComposedUtf8ToCp1252(raw).value_or(raw);
}

int ParamCount() {
  const auto& arguments = Arguments();
  return arguments.empty() ? 0 : static_cast<int>(arguments.size()) - 1;
}

std::string ParamStr(int index) {
  const auto& arguments = Arguments();
  if (index < 0 || index >= static_cast<int>(arguments.size())) return "";
  return arguments[static_cast<size_t>(index)];
}

std::string ChangeFileExt(const std::string& path, const std::string& extension) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + extension;
  }
  return path.substr(0, dot) + extension;
}
