// The PostgreSQL store's own costs, on a server of the benchmark's own: how
// soon an idle worker claims a message queued elsewhere (LISTEN), the
// processor time of an idle worker, and the claims and filings a second the
// database sustains with 30 workers at once whose calls take no time.
//
//   bench_store [--idle-seconds N] [--messages N]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_harness.h"
#include "queue/pg/schema.h"
#include "queue/pg/store.h"
#include "support/files.h"
#include "support/postgres_server.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Value(queue::pg::TConnection& connection, const std::string& sql) {
  return connection.Exec(sql).Text(0, 0);
}

// A worker over the store whose calls are a program that ends at once.
std::unique_ptr<e2e::ChildProcess> StartWorker(const std::string& url, const support::TempDir& temp) {
  return std::make_unique<e2e::ChildProcess>(
      OSTREL_QUEUE_BINARY, std::vector<std::string>{"run", "--store", url, "--state", temp.File("state"), "--host-id",
                                                    "bench", "--port", "/dev/null", "--program", "/bin/true",
                                                    "--config", temp.File("queue.conf")});
}

// From the commit of the message's INSERT to the commit of its claim, both on
// the database's clock, with the worker idle on LISTEN before each.
void ClaimLatency(const std::string& url, queue::pg::TConnection& connection) {
  support::TempDir temp;
  support::WriteFile(temp.File("queue.conf"), "[queue]\n");
  auto worker = StartWorker(url, temp);
  queue::pg::TPgStore store(url);
  store.Connect();
  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle again
    const auto queued = store.Queue({"0612345678", "latency " + std::to_string(i), "", "", {}}, std::time(nullptr));
    const std::string where = " FROM ostrel_messages WHERE id = '" + queued.Id + "'";
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Value(connection, "SELECT claimed_at IS NOT NULL" + where) != "t" && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ms.push_back(std::stod(Value(connection, "SELECT extract(epoch FROM claimed_at - queued_at) * 1000" + where)));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("queued to claimed through LISTEN over %zu messages: median %.2f ms, max %.2f ms (target 20 ms)\n",
              ms.size(), ms[ms.size() / 2], ms.back());
}

void IdleTicks(const std::string& url, int seconds) {
  support::TempDir temp;
  support::WriteFile(temp.File("queue.conf"), "[queue]\n");
  auto worker = StartWorker(url, temp);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // started, listening
  const double before = e2e::CpuSeconds(worker->Pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double ticks = (e2e::CpuSeconds(worker->Pid()) - before) * static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("idle worker over %d s: %.0f clock ticks (target 0)\n", seconds, ticks);
}

// Thirty workers claim, begin and file `count` messages queued beforehand.
void Throughput(const std::string& url, int count) {
  queue::pg::TPgStore queuer(url);
  queuer.Connect();
  for (int i = 0; i < count; ++i) queuer.Queue({"0612345678", "burst " + std::to_string(i), "", "", {}}, std::time(nullptr));
  std::atomic<int> filed{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 30; ++w) {
    workers.emplace_back([&, w] {
      queue::pg::TPgStore store(url);
      if (!store.Connect().empty()) return;
      const queue::pg::TClaimant claimant{"bench", "/dev/ttyB" + std::to_string(w), w};
      std::string error;
      while (auto claim = store.ClaimNext(claimant, 30, error)) {
        store.BeginCall(*claim, 30);
        if (store.File(claim->Id, claim->Number, {queue::TVerdict::vSent, "ok", "", {}}, {}).Done) ++filed;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("30 workers: %d claimed, begun and filed in %.2f s: %.0f a second (one modem: 170 an hour)\n",
              filed.load(), seconds, filed.load() / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60, messages = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--idle-seconds") == 0) idle_seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[i + 1]);
  }
  support::TPostgresServer server;
  if (!server.Running()) {
    std::printf("SKIPPED: %s\n", server.Problem().c_str());
    return 0;
  }
  server.Psql("CREATE DATABASE ostrel");
  const std::string url = server.Url("ostrel");
  queue::pg::TConnection connection(url);
  if (const auto made = queue::pg::InitSchema(connection); !made.Error.empty()) {
    std::printf("cannot make the tables: %s\n", made.Error.c_str());
    return 1;
  }
  ClaimLatency(url, connection);
  IdleTicks(url, idle_seconds);
  connection.Exec("DELETE FROM ostrel_history; DELETE FROM ostrel_messages");
  Throughput(url, messages);
  return 0;
}
