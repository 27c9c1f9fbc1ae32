#pragma once
// The registry's exception, shared by the registry class and the store below it.

#include "platform/classlib/sysutils.h"

/// A registry failure: a key or value that cannot be written, a value of the
/// wrong type, a store that cannot be read or parsed and so is never
/// overwritten, a lock that cannot be had.
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};
