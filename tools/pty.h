#pragma once
// The pseudo-terminal that stands for the modem's serial line. The modem holds
// the master; the program under test opens the slave as its serial device.
//
// The modem also keeps a slave descriptor of its own, as a modem keeps its end
// of the line: with it the line is released when a caller hangs up, also a
// caller that was killed before it could undo its exclusive open (TIOCEXCL),
// which would otherwise keep every later caller out. It is read-only and takes
// no lock. While it is open the master reports no hang-up, so the callers'
// writes and closes are watched with inotify (the modem's own end, never
// written, gives no such event), and at a close the modem looks whether
// another program still has the device open.

#include <string>
#include <string_view>

namespace vmodem {

/// What callers did to the device since it was last asked.
struct LineActivity {
  bool wrote = false;
  bool closed = false;  // some program closed the device (others may still have it open)
};

class PseudoTerminal {
 public:
  /// Creates the pair, puts the slave in raw mode once, so that a program that
  /// opens it without setting it up sees the bytes unchanged, and starts
  /// watching it. Throws std::runtime_error with the system's reason.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SlavePath() const { return slave_path_; }
  int MasterFd() const { return master_; }
  /// Readable when a caller wrote to the device or closed it.
  int WatchFd() const { return watch_; }

  /// What waits on WatchFd, taken.
  LineActivity TakeActivity();

  /// Whether a program besides the modem has the device open, asked after a
  /// close. The master tells only while the modem's own end is closed, so that
  /// is closed for a moment (at most 200 ms, when a program still has it open);
  /// a caller's exclusive mode is lifted meanwhile (the modem could not open
  /// its end again otherwise) and put back when the caller is still there. A
  /// caller that is gone leaves no exclusive mode behind. Throws
  /// std::runtime_error when the modem's end cannot be opened again.
  bool HeldByCaller();

  /// Releases the line after a hang-up: drops what was sent to the caller and
  /// not read.
  void Release();

  /// Reads what is waiting.
  void Read(std::string& bytes);

  /// Writes what the device takes now; returns the count written (0 when full).
  size_t Write(std::string_view bytes);

  /// Closes the master: the device disappears.
  void Vanish();

 private:
  void OpenOwnEnd();

  int master_ = -1;
  int slave_ = -1;
  int watch_ = -1;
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
