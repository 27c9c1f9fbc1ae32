// The queue's own costs: how soon a worker claims a message after `add`
// returns, the processor time of an idle worker, and a burst of thirty
// messages over three virtual modems against ten calls back to back.
//
//   bench_queue [--idle-seconds N] [--no-burst]

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_harness.h"
#include "support/vmodem_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Add(const fs::path& spool, const std::string& text) {
  const auto result = e2e::Run(OSTREL_QUEUE_BINARY, {"add", "--spool", spool.string(), "0612345678", text});
  return result.standard_output.substr(0, result.standard_output.find('\n'));
}

size_t Count(const fs::path& folder) {
  std::error_code ignored;
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) count += entry.path().filename().string()[0] != '.';
  return count;
}

void WaitFor(const fs::path& folder, size_t count) {
  while (Count(folder) < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A worker over `spool` whose calls are a program that ends at once, once it
// has made its folders.
std::unique_ptr<e2e::ChildProcess> StartIdleWorker(const fs::path& spool) {
  auto worker = std::make_unique<e2e::ChildProcess>(
      OSTREL_QUEUE_BINARY, std::vector<std::string>{"run", "--spool", spool.string(), "--port", "/dev/null",
                                                    "--program", "/bin/true"});
  while (!fs::exists(spool / "work")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return worker;
}

// From the message's rename into outgoing/ (the last step of `add` before it
// flushes the folder and returns) to its claim's rename out of it, both seen
// by a blocking read of inotify, with a program that ends at once, so that
// only the queue is timed.
void ClaimLatency() {
  support::TempDir temp;
  const fs::path spool = temp.Path() / "spool";
  fs::create_directory(spool);
  const auto worker = StartIdleWorker(spool);
  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, (spool / "outgoing").c_str(), IN_MOVED_FROM | IN_MOVED_TO);
  std::vector<double> latencies;
  for (int i = 0; i < 20; ++i) {
    std::thread add([&] { Add(spool, "message " + std::to_string(i)); });
    std::string queued;
    Clock::time_point visible;
    for (bool claimed = false; !claimed;) {
      alignas(inotify_event) char buffer[4096];
      const ssize_t count = read(watch, buffer, sizeof buffer);
      const auto now = Clock::now();
      for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || event->name[0] == '.') continue;
        if (event->mask & IN_MOVED_TO) {
          queued = event->name;
          visible = now;
        } else if (queued == event->name) {
          claimed = true;
          latencies.push_back(Ms(now - visible));
        }
      }
    }
    add.join();
    WaitFor(spool / "sent", static_cast<size_t>(i + 1));
    // Past the worker's pause between calls: it waits on inotify again.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  close(watch);
  std::sort(latencies.begin(), latencies.end());
  std::printf("queued to claimed, 20 messages: median %.3f ms, max %.3f ms (target <= 20 ms)\n",
              (latencies[9] + latencies[10]) / 2, latencies.back());
}

void IdleCpu(int seconds) {
  support::TempDir temp;
  const fs::path spool = temp.Path() / "spool";
  fs::create_directory(spool);
  const auto worker = StartIdleWorker(spool);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = e2e::CpuSeconds(worker->Pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double ticks = (e2e::CpuSeconds(worker->Pid()) - before) * static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("idle worker over %d s: %.0f clock ticks (target 0)\n", seconds, ticks);
}

// Real calls: one alone, then thirty over three modems.
void Burst() {
  e2e::ProgramFolder program;
  auto run = [&](int modems_count, int messages) {
    support::TempDir temp;
    const fs::path spool = temp.Path() / "spool";
    fs::create_directory(spool);
    std::vector<std::unique_ptr<e2e::Vmodem>> modems;
    std::vector<std::unique_ptr<e2e::ChildProcess>> workers;
    for (int i = 0; i < modems_count; ++i) {
      modems.push_back(std::make_unique<e2e::Vmodem>(std::vector<std::string>{
          "--calls", std::to_string(messages), "--lifetime", "900"}));
      workers.push_back(std::make_unique<e2e::ChildProcess>(
          OSTREL_QUEUE_BINARY, std::vector<std::string>{"run", "--spool", spool.string(), "--port",
                                                        modems.back()->DevicePath(), "--program",
                                                        program.Program().string()}));
    }
    while (!fs::exists(spool / "work")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i) Add(spool, "message " + std::to_string(i));
    WaitFor(spool / "sent", static_cast<size_t>(messages));
    return Ms(Clock::now() - start);
  };
  const double one = run(1, 1);
  const double burst = run(3, 30);
  std::printf("one call: %.0f ms; 30 messages over 3 modems: %.0f ms, %.1f %% over ten calls back to back "
              "(target within 5 %%)\n", one, burst, (burst / (10 * one) - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60;
  bool burst = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0 && i + 1 < argc) idle_seconds = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--no-burst") == 0) burst = false;
  }
  setenv("OSTREL_SYSLOG_SOCKET", "/nonexistent/ostrel-no-syslog", 1);
  ClaimLatency();
  IdleCpu(idle_seconds);
  if (burst) Burst();
  return 0;
}
