#pragma once
// The pseudo-terminal that stands for the modem's serial line. The modem holds
// the master; the program under test opens the slave as its serial device.
//
// Linux reports POLLHUP on the master, without end, while no one has the slave
// open (but not before the slave was first opened). The modem therefore never
// keeps a slave descriptor of its own: that would hide the hang-up, and it must
// leave the exclusive open (TIOCEXCL) and flock to the program.

#include <string>
#include <string_view>

namespace vmodem {

enum class LineState { Closed, Open, ClosedWithData };

class PseudoTerminal {
 public:
  /// Creates the pair and puts the slave in raw mode once, so that a program
  /// that opens it without setting it up sees the bytes unchanged. Throws
  /// std::runtime_error with the system's reason.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SlavePath() const { return slave_path_; }
  int MasterFd() const { return master_; }
  bool Vanished() const { return master_ < 0; }

  /// Looks without waiting whether a program has the slave open.
  LineState Probe() const;

  /// Reads what is waiting; false once the slave side is closed and drained.
  bool Read(std::string& bytes);

  /// Writes what the device takes now; returns the count written (0 when full).
  /// A closed slave side counts as all written: the bytes are lost on the line.
  size_t Write(std::string_view bytes);

  /// Closes the master: the device disappears.
  void Vanish();

 private:
  int master_ = -1;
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
