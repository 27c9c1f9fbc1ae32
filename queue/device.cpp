#include "queue/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "queue/spool.h"

namespace queue {

std::string DeviceProblem(const std::string& device) {
  struct stat info{};
  // stat follows links: a link to a device that is gone reads as missing.
  if (::stat(device.c_str(), &info) != 0) return "device missing: " + SystemText(errno);
  if (!S_ISCHR(info.st_mode)) return "not a character device";
  if (::faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    return "this user may not open the device: " + SystemText(errno);
  }
  return "";
}

}  // namespace queue
