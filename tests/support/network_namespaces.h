#pragma once
// Hosts of a test's own: network namespaces on a bridge of their own (in a
// namespace of its own), namespace 0 for the database and 1 to N for the
// hosts, on 10.77.0.0/24. Root only; a guardian removes them (and ends what
// runs in them) once the process that made them is gone, however it ended.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/postgres_server.h"

namespace support {

class TNetworkNamespaces {
 public:
  explicit TNetworkNamespaces(int hosts) : prefix_("ost" + std::to_string(::getpid()) + "-"), hosts_(hosts) {
    std::string script = "read ignored;";
    for (const auto& name : Names()) {
      script += " ip netns pids " + name + " 2>/dev/null | xargs -r kill -9; ip netns del " + name + " 2>/dev/null;";
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    guardian_ = ::fork();
    if (guardian_ == 0) {
      ::setsid();
      ::dup2(ends[0], 0);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[0]);
    pipe_ = ends[1];
    std::string commands = "set -e; ip netns add " + Bridge() + "; ip -n " + Bridge() +
                           " link add br0 type bridge; ip -n " + Bridge() + " link set br0 up;";
    for (int i = 0; i <= hosts_; ++i) {
      const std::string ns = Name(i), veth = "v" + std::to_string(i);
      commands += " ip netns add " + ns + "; ip link add " + veth + " netns " + Bridge() +
                  " type veth peer name eth0 netns " + ns + "; ip -n " + Bridge() + " link set " + veth +
                  " master br0 up; ip -n " + ns + " addr add " + Address(i) + "/24 dev eth0; ip -n " + ns +
                  " link set eth0 up; ip -n " + ns + " link set lo up;";
    }
    std::string output;
    ready_ = support::ShellStatus(commands, &output) == 0;
    if (!ready_) problem_ = output;
  }
  ~TNetworkNamespaces() {
    if (pipe_ >= 0) ::close(pipe_);
    if (guardian_ > 0) ::waitpid(guardian_, nullptr, 0);
  }

  bool Ready() const { return ready_; }
  const std::string& Problem() const { return problem_; }
  /// 0 the database, 1 to `hosts` the hosts.
  std::string Name(int i) const { return prefix_ + std::to_string(i); }
  static std::string Address(int i) { return "10.77.0." + std::to_string(i + 1); }
  std::string Exec(int i) const { return "ip netns exec " + Name(i); }

  /// Drops every packet between host `i` and the database, or lets them pass again.
  bool Cut(int i, bool cut) const {
    const std::string nft = Exec(i) + " nft ";
    if (!cut) return support::ShellStatus(nft + "delete table inet ostrel_cut") == 0;
    return support::ShellStatus(nft + "add table inet ostrel_cut && " + nft +
                                "'add chain inet ostrel_cut out { type filter hook output priority 0; }' && " + nft +
                                "'add chain inet ostrel_cut in { type filter hook input priority 0; }' && " + nft +
                                "add rule inet ostrel_cut out ip daddr " + Address(0) + " drop && " + nft +
                                "add rule inet ostrel_cut in ip saddr " + Address(0) + " drop") == 0;
  }

 private:
  std::string Bridge() const { return prefix_ + "br"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names{Bridge()};
    for (int i = 0; i <= hosts_; ++i) names.push_back(Name(i));
    return names;
  }

  std::string prefix_, problem_;
  int hosts_;
  bool ready_ = false;
  pid_t guardian_ = -1;
  int pipe_ = -1;
};

}  // namespace support
