#pragma once
// What the port tests share: a message loop that runs until a condition
// holds, and an object whose methods serve as the port's handlers.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comport/zcomport.h"
#include "platform/classlib/application.h"

/// Handles messages until `done` or `milliseconds` have passed; true when done.
inline bool ProcessUntil(const std::function<bool()>& done, int milliseconds = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!Application->ProcessMessages()) Application->IdleWait(10);
  }
  return true;
}

/// Waits, without handling messages, until `done` or `milliseconds` have passed.
inline bool SpinUntil(const std::function<bool()>& done, int milliseconds = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TProbe : public TObject {
 public:
  explicit TProbe(TzCustomComPort& port) : port_(port) {}

  void RxChar(TObject*) {
    calls.push_back("RxChar");
    on_main_thread = Application && Application->IsMainThread();
    received += port_.ReadStr();
  }
  void TxEmpty(TObject*) { calls.push_back("TxEmpty"); }
  void Break(TObject*) {
    calls.push_back("Break");
    if (throw_on_break) throw Exception("coupure");
  }
  void Abort(TzCustomComPort*, EComError& e, TComAction& action) {
    error_codes.push_back(e.ErrorCode());
    action = caAbort;
  }

  std::vector<std::string> calls;
  std::string received;
  bool on_main_thread = false;
  bool throw_on_break = false;
  std::vector<uint32_t> error_codes;

 private:
  TzCustomComPort& port_;
};
