#include "queue/call.h"

#include <fcntl.h>
#include <signal.h>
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
  for (const char* name : {"OSTREL_INI=", "OSTREL_UI=", "OSTREL_EXIT_STATUS="}) {
    if (std::string_view(entry).starts_with(name)) return true;
  }
  return false;
}

}  // namespace

std::string WriteCallConfiguration(const TClaim& claim, const std::string& program) {
  const TIniFile main(ChangeFileExt(program, ".ini"));
  // The program reads its configuration as Windows-1252 and names paths to
  // the system in UTF-8 again.
  const std::string folder = PathFromSystem(claim.Folder);
  const std::string ini = "[OSTREL]\r\n" + Line("Port", PathFromSystem(claim.Modem)) +
                          Line("INIT", main.ReadString("OSTREL", "INIT", "")) +
                          Line("Prefixe", main.ReadString("OSTREL", "Prefixe", "")) +
                          Line("FichierOK", folder + "/ok.txt") +
                          Line("FichierErreur", folder + "/error.txt") + Line("LOG", "OUI");
  return WriteDurably(claim.Folder, "call.ini", ini);
}

pid_t StartCall(const TClaim& claim, const std::string& program, const TMessage& message,
                std::string& reason) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!Ours(*entry)) environment.emplace_back(*entry);
  }
  environment.push_back("OSTREL_INI=" + claim.Folder + "/call.ini");
  environment.push_back("OSTREL_UI=none");
  environment.push_back("OSTREL_EXIT_STATUS=1");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string recipient = message.Recipient(), text = message.Text;
  std::string path = program;
  std::vector<char*> argv{path.data(), recipient.data(), text.data(), nullptr};

  const int output = ::open((claim.Folder + "/stderr.txt").c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (output < 0 || input < 0) {
    reason = "cannot open the call's output: " + SystemText(errno);
    if (output >= 0) ::close(output);
    if (input >= 0) ::close(input);
    return -1;
  }
  const std::string folder = claim.Folder;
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
    ::fcntl(claim.LockFd, F_SETFD, 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  const int code = errno;
  ::close(output);
  ::close(input);
  if (child < 0) reason = "cannot start " + program + ": " + SystemText(code);
  return child;
}

}  // namespace queue
