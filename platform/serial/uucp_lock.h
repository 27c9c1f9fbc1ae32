#pragma once
// The UUCP lock file of a serial device, which terminal and dialling programs
// follow: LCK..<device> in the lock folder, holding the process id of its
// holder as a line of ten characters, made while the device is open.

#include <string>
#include <vector>

/// What a lock file says of its holder.
struct TLockHolder {
  bool exists = false;
  long pid = 0;        // 0: the file names no process (empty, junk, not a file)
  int read_error = 0;  // why it could not be read, where it exists and could not
};

/// The holder `file` names. It is read without following a link and only when
/// it is a regular file: anyone may put a name there, and opening a device
/// acts on it (a serial line raises DTR), a FIFO waits for a writer.
TLockHolder ReadUucpLock(const std::string& file);

/// The lock file of the device `path` names, its links resolved (programs that
/// lock /dev/ttyUSB0 must see it locked when opened as /dev/serial/by-id/...);
/// "" where no lock folder is writable.
std::string UucpLockFile(const std::string& path);

/// The UUCP lock taken for a device.
struct TUucpLock {
  int error = 0;            // an errno value: EBUSY while a live process holds it
  std::string file;         // the lock file made, to remove at close; "" for none
  std::string passed_over;  // a stale lock file left where it is, and why (UTF-8)
};

/// Makes the lock file of the device open on `fd`, holding our process id. A
/// stale one (its process gone or without the device open, or no process id
/// in it) is removed and made
/// again; one that may not be removed (another user's, in the sticky lock
/// folder) is passed over, since the device itself is open exclusively.
TUucpLock AcquireUucpLock(int fd);

/// For tests: the lock folders tried, in order, instead of /run/lock and
/// /var/lock; an empty list restores those.
void SetUucpLockFolders(std::vector<std::string> folders);
