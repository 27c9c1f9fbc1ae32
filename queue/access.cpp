#include "queue/access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/system/diagnostics.h"

namespace queue {

namespace {

bool InGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == group) return true;
  }
  return false;
}

std::string GroupName(gid_t group) {
  const struct group* entry = ::getgrgid(group);
  return entry ? entry->gr_name : std::to_string(group);
}

std::string UserName(uid_t user) {
  const passwd* entry = ::getpwuid(user);
  return entry ? entry->pw_name : std::to_string(user);
}

}  // namespace

std::string MembershipRefusal(const TSpool& spool) {
  struct stat root{};
  if (::stat(spool.Root.c_str(), &root) != 0) return "";
  if (::geteuid() == 0 || ::geteuid() == root.st_uid || InGroup(root.st_gid)) return "";
  const std::string group = GroupName(root.st_gid);
  return Formatted(Translated("only members of the group '%s' may use the spool %s: join it (adduser %s %s), "
                              "then log in again"),
                   {group, spool.Root, UserName(::geteuid()), group});
}

std::string GroupHint(const std::string& folder) {
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) return "";
  const std::string group = GroupName(info.st_gid);
  return Formatted(Translated("only members of the group '%s' may queue in %s: join it (adduser %s %s), then log "
                              "in again"),
                   {group, folder, UserName(::geteuid()), group});
}

std::string RetryRefusal(const TSpool& spool) {
  if (::access(spool.Failed().c_str(), W_OK | X_OK) == 0) return "";
  struct stat failed{};
  const std::string owner = ::stat(spool.Failed().c_str(), &failed) == 0 ? UserName(failed.st_uid) : "ostrel";
  return Formatted(Translated("only the user '%s' (the queue's workers) and root may retry a message: "
                              "sudo -u %s ostrel-queue retry ID"),
                   {owner, owner});
}

}  // namespace queue
