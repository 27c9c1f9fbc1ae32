// Opens a device as the serial layer does, for tests that need another user
// to open it (run through setpriv): serial_open_probe LOCK_FOLDER DEVICE.
// Prints "opened" and the lock file's content while it is open, or "failed:"
// and the cause; exits 0 or 1.

#include <cstdio>
#include <string>

#include "platform/serial/serial.h"
#include "platform/serial/uucp_lock.h"
#include "support/files.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  SetUucpLockFolders({argv[1]});
  TDiagnostic failure;
  const HANDLE device = CreateFileA(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr, failure);
  if (device == INVALID_HANDLE_VALUE) {
    std::printf("failed: %s\n", failure.English.c_str());
    return 1;
  }
  const std::string lock_file = UucpLockFile(argv[2]);
  std::printf("opened\n%s", support::ReadFileBytes(lock_file).c_str());
  CloseHandle(device);
  return 0;
}
