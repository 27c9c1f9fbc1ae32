#pragma once
// The base exception classes of the class library, and its case conversions
// (letter_case.h).

#include <exception>
#include <string>

#include "platform/system/letter_case.h"

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// The silent abort: the application's exception handler does not show it.
class EAbort : public Exception {
 public:
  EAbort() : Exception("Operation aborted") {}
};
