// The gateway's throughput: POST /v1/messages over 32 keep-alive connections
// (each message flushed to disk before its 201), beside `ostrel-queue add`
// run once per message on the same spool, and beside the machine's limit: files
// written, flushed and renamed into one folder from 32 threads by a loop of
// our own. Then the gateway's resident memory and processor time while idle.
//
//   bench_gateway [--requests N] [--idle-seconds N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_harness.h"
#include "gateway/gateway_harness.h"
#include "support/vmodem_harness.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 32;
constexpr char kToken[] = "bench-token";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a keep-alive connection; the answer's status, 0 when the
// connection failed. Only what this benchmark's own requests get back is read:
// a status line, headers with Content-Length, the body.
int Post(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::string answer;
  char chunk[4096];
  size_t end = std::string::npos;
  while ((end = answer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return 0;
    answer.append(chunk, static_cast<size_t>(got));
  }
  const size_t length_at = answer.find("Content-Length: ");
  const size_t length = length_at == std::string::npos ? 0 : std::strtoul(answer.c_str() + length_at + 16, nullptr, 10);
  while (answer.size() < end + 4 + length) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return 0;
    answer.append(chunk, static_cast<size_t>(got));
  }
  return std::atoi(answer.c_str() + 9);
}

struct TRun {
  double Seconds = 0;
  size_t Accepted = 0, Errors = 0;
  std::vector<double> Latencies;  // ms
};

TRun PostMessages(int port, int requests) {
  std::atomic<int> next{0};
  std::vector<TRun> parts(kConnections);
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      TRun& part = parts[c];
      int fd = Connect(port);
      for (int i; (i = next++) < requests;) {
        const std::string body = "{\"to\":\"0612345678\",\"text\":\"bench message " + std::to_string(i) + "\"}";
        const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto sent = Clock::now();
        const int code = fd < 0 ? 0 : Post(fd, request);
        part.Latencies.push_back(Ms(Clock::now() - sent));
        if (code == 201) {
          ++part.Accepted;
        } else {
          ++part.Errors;
          ::close(fd);
          fd = Connect(port);
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& client : clients) client.join();
  TRun run;
  run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& part : parts) {
    run.Accepted += part.Accepted;
    run.Errors += part.Errors;
    run.Latencies.insert(run.Latencies.end(), part.Latencies.begin(), part.Latencies.end());
  }
  return run;
}

// The machine's limit: `count` files of a message's size written, flushed and
// renamed into one folder, from `threads` threads. The folder itself is not
// flushed after each rename (the spool's code does that too), so this is a
// bound above what any writer of durable messages reaches.
double FilesPerSecond(const fs::path& folder, int count, int threads) {
  fs::create_directories(folder);
  const std::string bytes = "To: 0612345678\nQueued: 2027-01-01T00:00:00+00:00\n\nbench message\n";
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&] {
      for (int i; (i = next++) < count;) {
        const std::string temporary = (folder / ("." + std::to_string(i))).string();
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) < 0 || ::fsync(fd) != 0) std::perror("bench file");
        ::close(fd);
        ::rename(temporary.c_str(), (folder / std::to_string(i)).c_str());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 20000, idle_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[i + 1]);
  }
  // On the disk of the build tree, as a spool would be; never a tmpfs.
  const fs::path root = fs::absolute("bench-gateway-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const fs::path spool = root / "spool";
  fs::create_directories(spool);
  support::WriteFile(root / "tokens", std::string("bench:") + kToken + "\n");
  support::WriteFile(root / "gateway.conf", "[gateway]\nStateDirectory=" + (root / "state").string() + "\n");
  const int port = gateway_test::FreePort();
  auto gateway = std::make_unique<e2e::ChildProcess>(
      "/bin/sh", std::vector<std::string>{
                     "-c", "exec " + gateway_test::Quoted(OSTREL_GATEWAY_BINARY) + " --config " +
                               gateway_test::Quoted((root / "gateway.conf").string()) + " --spool " +
                               gateway_test::Quoted(spool.string()) + " --tokens " +
                               gateway_test::Quoted((root / "tokens").string()) + " --listen 127.0.0.1:" +
                               std::to_string(port) + " 2>" + gateway_test::Quoted((root / "gateway.log").string())});
  while (Connect(port) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const TRun run = PostMessages(port, requests);
  const double gateway_rate = run.Accepted / run.Seconds;
  std::printf("gateway: %zu accepted, %zu errors in %.2f s: %.0f messages/s, p50 %.2f ms, p99 %.2f ms (%d connections)\n",
              run.Accepted, run.Errors, run.Seconds, gateway_rate, Percentile(run.Latencies, 0.50),
              Percentile(run.Latencies, 0.99), kConnections);

  const int adds = 300;
  const auto add_start = Clock::now();
  for (int i = 0; i < adds; ++i) e2e::Run(OSTREL_QUEUE_BINARY, {"add", "--spool", spool.string(), "0612345678", "bench"});
  const double add_rate = adds / std::chrono::duration<double>(Clock::now() - add_start).count();
  std::printf("ostrel-queue add, one process per message: %.0f messages/s (%d messages)\n", add_rate, adds);

  const double limit = FilesPerSecond(root / "limit32", requests, kConnections);
  const double single = FilesPerSecond(root / "limit1", std::min(requests, 3000), 1);
  std::printf("machine's limit, written, flushed, renamed into one folder: %.0f files/s from %d threads, %.0f from one\n",
              limit, kConnections, single);
  std::printf("gateway / add: %.1f times (target 10); gateway / limit: %.2f (target 0.5)\n", gateway_rate / add_rate,
              gateway_rate / limit);

  // Idle: nothing to do, nothing to wake for.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The shell ran it with exec: the child is the gateway itself.
  const pid_t server = gateway->Pid();
  const double before = e2e::CpuSeconds(server);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double ticks = (e2e::CpuSeconds(server) - before) * static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("gateway idle for %d s: %.0f clock ticks of processor time (target 0), resident %ld KiB\n", idle_seconds,
              ticks, RssKiB(server));
  gateway.reset();
  fs::remove_all(root);
  return 0;
}
