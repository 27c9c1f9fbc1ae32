#pragma once
// The pseudo-terminal that stands for the modem's serial line. The modem holds
// the master; the program under test opens the slave as its serial device.
//
// The modem also keeps a slave descriptor of its own, as a modem keeps its end
// of the line: through it the line is released when a caller hangs up, also a
// caller that was killed before it could undo its exclusive open (TIOCEXCL),
// which would otherwise keep every later caller out. It takes no lock and
// never reads through it. Since the master then never reports a hang-up, the
// opens and closes of the slave are watched with inotify, which also sees a
// killed caller's close.

#include <string>
#include <string_view>
#include <vector>

namespace vmodem {

/// A change of whether some program has the device open.
enum class LineChange { Taken, Released };

class PseudoTerminal {
 public:
  /// Creates the pair, puts the slave in raw mode once, so that a program that
  /// opens it without setting it up sees the bytes unchanged, and starts
  /// watching its opens. Throws std::runtime_error with the system's reason.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SlavePath() const { return slave_path_; }
  int MasterFd() const { return master_; }
  /// Readable when the slave was opened or closed.
  int WatchFd() const { return watch_; }

  /// The changes since the last call, in order, from the opens and closes
  /// waiting on WatchFd. Throws std::runtime_error when some were lost.
  std::vector<LineChange> TakeChanges();

  /// Whether some program has the device open, as of the last TakeChanges.
  bool Taken() const { return openers_ > 0; }

  /// Releases the line after a hang-up: drops what was sent to the caller and
  /// not read, and, unless another program has opened the device since, the
  /// exclusive mode that the caller may have left.
  void Release();

  /// Reads what is waiting.
  void Read(std::string& bytes);

  /// Writes what the device takes now; returns the count written (0 when full).
  size_t Write(std::string_view bytes);

  /// Closes the master: the device disappears.
  void Vanish();

 private:
  int master_ = -1;
  int slave_ = -1;
  int watch_ = -1;
  int openers_ = 0;
  std::string slave_path_;
};

/// A symbolic link to the device for as long as the object lives. An empty path
/// makes none. An existing symbolic link at the path is replaced; anything else
/// there is left alone and makes the constructor throw std::runtime_error.
class SymbolicLink {
 public:
  SymbolicLink(const std::string& path, const std::string& target);
  ~SymbolicLink();
  SymbolicLink(const SymbolicLink&) = delete;
  SymbolicLink& operator=(const SymbolicLink&) = delete;

  /// Removes the link if it still points to the target.
  void Remove();

 private:
  std::string path_;
  std::string target_;
};

}  // namespace vmodem
