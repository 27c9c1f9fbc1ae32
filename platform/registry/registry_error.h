#pragma once
// The registry's exception, shared by the registry class and the store below it.

#include <string>

#include "platform/classlib/sysutils.h"
#include "platform/system/diagnostics.h"

/// A registry failure: a key or value that cannot be written, a value of the
/// wrong type, a store that cannot be read or parsed and so is never
/// overwritten, a lock that cannot be had. Its message is in the user's
/// language; Diagnostic() gives it in English too.
class ERegistryException : public Exception {
 public:
  explicit ERegistryException(const TDiagnostic& message)
      : Exception(message.Local), english_(message.English) {}
  TDiagnostic Diagnostic() const { return {english_, Message()}; }

 private:
  std::string english_;
};
