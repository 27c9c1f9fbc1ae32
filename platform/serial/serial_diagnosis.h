#pragma once
// Why a serial device could not be opened, in words a user can act on: the
// device and the system's reason, and a hint where one helps (the group that
// may use it, the program that holds it, the devices that do exist).

#include <optional>
#include <string>
#include <vector>

/// The cause of a failed open of the port `name` (Windows-1252) with errno
/// `error`; `path` is the system's name of the device it names (nothing when
/// it names none), `lock_file` its UUCP lock file ("" where there is none).
std::string OpenFailureCause(const std::string& name, const std::optional<std::string>& path,
                             int error, const std::string& lock_file);

/// What the permission hint is made of.
struct TGroupFacts {
  std::string group;       // the device's group
  std::string mode;        // as ls shows it: crw-rw----
  bool group_may_use;      // the group may read and write it
  bool in_session;         // this process has the group
  bool in_account;         // the user's account has the group
  std::string user;
};

/// The hint for a device that refused the user.
std::string PermissionHint(const TGroupFacts& facts);

/// The process that holds an flock on the file (`major`:`minor`:`inode`, as
/// stat's st_dev and st_ino give it), read from the text of /proc/locks.
std::optional<long> FlockHolder(const std::string& locks, unsigned major, unsigned minor,
                                unsigned long inode);

/// The serial devices under `dev` (/dev) that exist: serial/by-id/*,
/// ttyUSB*, ttyACM*, and the ttyS* whose UART `tty_class` (/sys/class/tty)
/// reports as present; sorted.
std::vector<std::string> PresentSerialDevices(const std::string& dev = "/dev",
                                              const std::string& tty_class = "/sys/class/tty");
