// vmodem: a virtual Hayes modem with the videotex SMS server behind it, on a
// pseudo-terminal, for trying and testing the sender without a modem.
//
// It prints the path of the device (the pty slave) as the first line of its
// standard output, then waits for a program to open that device and plays the
// scenario of its options (vmodem --help lists them). It waits in blocking polls
// with time-outs only. It learns of every open and close of the device, a killed
// caller's too, and releases the line at each hang-up, so that the next caller
// can open it. Bytes that a next caller writes before vmodem has taken the
// previous one's hang-up are taken as the previous call's.
//
// Files for the tests:
//
// Record (--record FILE): every byte received from the device, raw, in the order
// received, written as it arrives, over all calls. Mode 0600.
//
// Event log (--log FILE): one line per event, "US EVENT[ ARGS]\n", with US the
// microseconds since the start of vmodem. In ARGS, bytes below 0x20 or above
// 0x7E are written \xHH and the backslash \\. Mode 0600. Events:
//   START PATH          the device exists
//   OPEN                a program opened the device
//   COMMAND KIND TEXT   a command line, without its CR; KIND is reset (ATZ...),
//                       init (ATE0Q0X4&C1&D2), config (any other AT...), dial
//                       (ATD...) or invalid (not AT)
//   RESULT TEXT         a result code, once written: OK, ERROR, CONNECT 1200,
//                       BUSY, NO DIALTONE, NO CARRIER, VOICE
//   PROMPT TEXT         a server prompt, once written: Id?, numero?, message?, suite?
//   TOKEN T             the token handed out (written just before "suite?")
//   FIELD STEP TEXT     a field, without its 0x13 0x41; STEP is id, recipient,
//                       part1, part2, or ignored once the server stopped answering
//   REFUSED             the identifier was not the one of --expect-id
//   FAIL STEP           a failure asked by --fail was played at STEP (reset, init,
//                       config, dial, sync, id, recipient, part1, part2); with
//                       --fail-first N, in the first N calls only
//   VANISH STEP         the device was closed as --vanish-at asked
//   HANGUP              the program closed the device, or died: the line is
//                       released
//   EXIT REASON         lifetime, calls, vanish or signal
//
// Bytes on the line: result codes are CR LF text CR LF; server prompts are CR LF
// then the text (with --control-codes: 14 1F 42 41 18 1B 47, the text, 1B 40 11);
// a token goes out as CR LF "<" T ">" before the "suite?" prompt; a refused
// identifier gets CR LF "Identifiant inconnu" and the "Id?" prompt again.

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include "tools/clock.h"
#include "tools/hayes.h"
#include "tools/line.h"
#include "tools/options.h"
#include "tools/pty.h"
#include "tools/record.h"

namespace vmodem {

namespace {

volatile sig_atomic_t signalled = 0;

void OnSignal(int) { signalled = 1; }

/// Blocks the stop signals, so that they are taken only inside ppoll, and
/// returns the mask to wait with.
sigset_t SetUpSignals() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, signal);
  sigset_t wait_mask;
  sigprocmask(SIG_BLOCK, &stop, &wait_mask);
  return wait_mask;
}

timespec Duration(Micros microseconds) {
  microseconds = std::max<Micros>(microseconds, 0);
  return timespec{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
}

class Modem {
 public:
  explicit Modem(const Options& options)
      : options_(options),
        record_(options.record_file),
        log_(options.log_file),
        link_(options.link, device_.SlavePath()),
        line_(options, device_, log_),
        deadline_(static_cast<Micros>(options.lifetime_seconds * 1e6)),
        wait_mask_(SetUpSignals()) {}

  /// Runs until the lifetime, the calls or the scenario end it.
  void Run() {
    std::cout << device_.SlavePath() << std::endl;
    log_.Write("START", Escaped(device_.SlavePath()));
    for (;;) {
      if (signalled) return Exit("signal");
      if (MicrosNow() >= deadline_) return Exit("lifetime");
      if (call_ && line_.Flush() == Line::Flushed::Vanished) {
        device_.Vanish();
        link_.Remove();
        return Exit("vanish");
      }
      Wait();
      TakeBytes();
      for (const LineChange change : device_.TakeChanges()) {
        if (change == LineChange::Taken) {
          Open();
          continue;
        }
        HangUp();
        if (++calls_ended_ >= options_.calls) return Exit("calls");
      }
    }
  }

 private:
  void Exit(const char* reason) { log_.Write("EXIT", reason); }

  /// Waits for an open or a close of the device, for bytes from the caller or
  /// room for the next answer, or until the next answer falls due.
  void Wait() {
    Micros until = deadline_;
    const std::optional<Micros> due = call_ ? line_.NextDue() : std::nullopt;
    const bool blocked = due && *due <= MicrosNow();  // the device took no more
    if (due && !blocked) until = std::min(until, *due);
    pollfd entries[] = {
        {device_.WatchFd(), POLLIN, 0},
        {device_.MasterFd(), static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0},
    };
    const timespec wait = Duration(until - MicrosNow());
    // What woke it is read next, and a signal is seen at the top of the loop, so
    // the result says nothing more.
    ::ppoll(entries, call_ ? 2 : 1, &wait, &wait_mask_);
  }

  void TakeBytes() {
    if (!call_) return;  // a new caller's bytes wait until its open is taken
    std::string bytes;
    device_.Read(bytes);
    if (bytes.empty()) return;
    record_.Append(bytes);
    call_->Receive(bytes);
  }

  void Open() {
    log_.Write("OPEN");
    call_scenario_ = CallScenario(options_, calls_opened_++);
    call_ = std::make_unique<HayesModem>(call_scenario_, line_, log_);
  }

  /// The caller closed the device, or died: what it wrote last is taken, and
  /// the line released for the next caller.
  void HangUp() {
    TakeBytes();
    log_.Write("HANGUP");
    line_.Clear();
    call_.reset();
    device_.Release();
  }

  const Options& options_;
  PseudoTerminal device_;
  Record record_;
  EventLog log_;
  SymbolicLink link_;
  Line line_;
  const Micros deadline_;
  sigset_t wait_mask_;
  Options call_scenario_;              // the running call's, which call_ refers to
  std::unique_ptr<HayesModem> call_;  // set while a program has the device open
  int calls_opened_ = 0;
  int calls_ended_ = 0;
};

}  // namespace

}  // namespace vmodem

int main(int argc, char** argv) {
  vmodem::MicrosNow();
  const std::string program = vmodem::ProgramName(argc > 0 ? argv[0] : nullptr);
  try {
    const vmodem::Options options = vmodem::ParseOptions(argc, argv);
    if (options.help) {
      std::cout << vmodem::HelpText(program);
      return 0;
    }
    vmodem::Modem modem(options);
    modem.Run();
    return 0;
  } catch (const vmodem::UsageError& error) {
    std::cerr << program << ": " << error.what() << "\nTry '" << program << " --help'.\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << "\n";
    return 1;
  }
}
