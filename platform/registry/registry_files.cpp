/*
 * Wraps the file and folder calls of the system for the store and its leases. Failures leave in
 * two ways: some functions raise with the system's reason, others return nothing and leave errno
 * for the caller to report. The code therefore saves or uses errno before a further call can
 * change it.
 */
#include "platform/registry/registry_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/classlib/application.h"
#include "platform/registry/registry_error.h"
#include "platform/system/diagnostics.h"
#include "platform/system/error_text.h"
#include "platform/system/text.h"
#include "platform/system/fileutils.h"
#include "platform/system/ticks.h"

void RaiseRegistrySystemError(const char* pattern, const std::string& path, int error) {
  // The system's reason is taken before the translation, which may change errno.
  const TDiagnostic reason{Cp1252ToUtf8(EnglishErrorText(error)),
                          std::system_category().message(error)};
  throw ERegistryException(InBothLanguages(
      [&] { return Formatted(Translated(pattern), {path, InThisLanguage(reason)}); }));
}

// "/a/b.reg" splits into "/a" and "b.reg". Without a "/", both functions return the whole path.
std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string BaseNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot open the folder %s: %s"), folder, errno);
  // The error is saved first because close may overwrite errno.
  const int error = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  if (error != 0) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot flush the folder %s: %s"), folder, error);
}

void WriteAllOrRaise(int fd, const std::string& text, const std::string& path) {
  // A write that stops without an error sets no errno: a full disk, then.
  errno = ENOSPC;
  if (!WriteAll(fd, text)) RaiseRegistrySystemError(TranslatedLater("Registry store: cannot write %s: %s"), path, errno);
}

std::optional<std::string> ReadUpTo(int fd, std::size_t limit) {
  std::string text;
  char buffer[65536];
  // The limit is tested before each read, so the result may pass it by up to one buffer: with a
  // limit of 100000, a large file can give 131072 bytes. A caller recognises an oversized file by
  // a size above the limit.
  while (text.size() <= limit) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before it got any data, so it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

std::optional<std::vector<std::string>> EntriesBeginningWith(const std::string& folder,
                                                             const std::string& prefix) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return {};
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  closedir(dir);
  return names;
}

void WaitBeforeRetry(uint32_t milliseconds) {
  // Handling messages can run other code of the program, so a caller must look at its state again
  // after the wait. Other threads, and a program without an Application object, only sleep.
  if (Application && Application->IsMainThread()) {
    Application->ProcessMessages();
    Application->IdleWait(milliseconds);
    return;
  }
  TickClock().Idle(milliseconds, [](uint32_t limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(limit));
  });
}
