#include "queue/call.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/classlib/commandline.h"
#include "platform/classlib/inifiles.h"
#include "platform/system/text.h"

extern char** environ;

namespace queue {

namespace {

// Quoted, so that blanks at the ends stay part of the value.
std::string Line(const std::string& key, const std::string& value) {
  return key + "=\"" + value + "\"\r\n";
}

bool Ours(const char* entry) {
  for (const char* name : {"OSTREL_INI=", "OSTREL_UI=", "OSTREL_EXIT_STATUS=", "OSTREL_REPORT="}) {
    if (std::string_view(entry).starts_with(name)) return true;
  }
  return false;
}

}  // namespace

std::string WriteCallConfiguration(const TClaim& claim, const std::string& program) {
  const TIniFile main(ChangeFileExt(program, ".ini"));
  // The program reads its configuration as Windows-1252 and names paths to
  // the system in UTF-8 again.
  const std::string ini = "[OSTREL]\r\n" + Line("Port", PathFromSystem(claim.Modem())) +
                          Line("INIT", main.ReadString("OSTREL", "INIT", "")) +
                          Line("Prefixe", main.ReadString("OSTREL", "Prefixe", "")) +
                          Line("FichierOK", PathFromSystem(claim.SuccessFile())) +
                          Line("FichierErreur", PathFromSystem(claim.FailureFile())) + Line("LOG", "OUI");
  const std::string path = claim.ConfigurationFile();
  const auto slash = path.rfind('/');
  return WriteDurably(path.substr(0, slash), path.substr(slash + 1), ini);
}

TCallProcess StartCall(const TClaim& claim, const std::string& program, std::string& reason) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!Ours(*entry)) environment.emplace_back(*entry);
  }
  environment.push_back("OSTREL_INI=" + claim.ConfigurationFile());
  environment.push_back("OSTREL_REPORT=" + claim.ReportFile());
  environment.push_back("OSTREL_UI=none");
  environment.push_back("OSTREL_EXIT_STATUS=1");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string recipient = claim.Message()->Recipient(), text = claim.Message()->Text;
  std::string path = program;
  std::vector<char*> argv{path.data(), recipient.data(), text.data(), nullptr};

  const int output = ::open(claim.StandardErrorFile().c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output < 0 || input < 0) {
    reason = "cannot open the call's output: " + SystemText(errno);
    if (output >= 0) ::close(output);
    if (input >= 0) ::close(input);
    return {};
  }
  const std::string folder = claim.Folder();
  const int lock = claim.LockFd();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only what is safe between fork and exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(input, STDIN_FILENO);
    ::dup2(output, STDOUT_FILENO);
    ::dup2(output, STDERR_FILENO);
    // The call holds the claim's lock as long as it lives.
    ::fcntl(lock, F_SETFD, 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  const int code = errno;
  ::close(output);
  ::close(input);
  if (child < 0) {
    reason = "cannot start " + program + ": " + SystemText(code);
    return {};
  }
  // By its system call: this C library's header declares it without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) {
    // Without its descriptor the worker could not see the call end: the call
    // is stopped before it dials (it waits a second before opening the port).
    reason = "cannot watch the call: " + SystemText(errno);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return {};
  }
  return {child, pidfd};
}

}  // namespace queue
