#include "platform/system/processes.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

std::optional<bool> ProcessHoldsDevice(long pid, dev_t device) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* descriptors = opendir(folder.c_str());
  if (descriptors == nullptr) return std::nullopt;
  bool holds = false;
  while (const dirent* entry = readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    // stat follows the descriptor's link to what it has open, without opening it.
    struct stat info {};
    const std::string link = folder + "/" + entry->d_name;
    if (stat(link.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == device) {
      holds = true;
      break;
    }
  }
  closedir(descriptors);
  return holds;
}
