// The PostgreSQL store's own costs, on a server of the benchmark's own: how
// soon an idle worker claims a message queued elsewhere (LISTEN), the
// processor time of an idle worker, and the claims and filings a second the
// database sustains with 30 workers at once whose calls take no time. As
// root, across network namespaces of its own (the database in one, three
// hosts): the same latency from a message queued on one host to its claim on
// another, and a burst over 6 modems on 3 hosts against 6 modems on one host.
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
#include "support/network_namespaces.h"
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

void QueueBurst(queue::pg::TPgStore& store, int count) {
  for (int i = 0; i < count; ++i) store.Queue({"0612345678", "burst " + std::to_string(i), "", "", {}}, std::time(nullptr));
}

// Waits until the message `id` is claimed; its time from queued to claimed in ms.
double ClaimedAfter(queue::pg::TConnection& connection, const std::string& id) {
  const std::string where = " FROM ostrel_messages WHERE id = '" + id + "'";
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Value(connection, "SELECT claimed_at IS NOT NULL" + where) != "t" && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::stod(Value(connection, "SELECT extract(epoch FROM claimed_at - queued_at) * 1000" + where));
}

void PrintLatency(const char* where, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("queued to claimed through LISTEN%s over %zu messages: median %.2f ms, max %.2f ms (target 20 ms)\n",
              where, ms.size(), ms[ms.size() / 2], ms.back());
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
    ms.push_back(ClaimedAfter(connection, queued.Id));
  }
  PrintLatency("", ms);
}

// The database in namespace 0, hosts in 1 to 3; the benchmark reads the
// database through its socket folder.
class TSpreadOut {
 public:
  TSpreadOut()
      : network_(3),
        server_(support::TServerPlace{network_.Exec(0), support::TNetworkNamespaces::Address(0), "10.77.0.0/24"}) {
    if (!network_.Ready()) {
      problem_ = "no network namespaces here: " + network_.Problem();
      return;
    }
    if (!server_.Running()) {
      problem_ = server_.Problem();
      return;
    }
    server_.Psql("CREATE DATABASE ostrel");
    connection_ = queue::pg::TConnection(server_.SocketUrl("ostrel"));
    if (const auto made = queue::pg::InitSchema(connection_); !made.Error.empty()) problem_ = made.Error;
    // A call that takes a second and sends, as a modem that answers at once would.
    support::WriteFile(temp_.File("call"),
                       "#!/bin/sh\nsleep 1\nprintf 'OUTCOME=sent\\nSTEP=done\\nRESULT=ok\\n' > \"$OSTREL_REPORT\"\n");
    ::chmod(temp_.File("call").c_str(), 0700);
    support::WriteFile(temp_.File("queue.conf"), "[queue]\n");
  }

  const std::string& Problem() const { return problem_; }
  queue::pg::TConnection& Connection() { return connection_; }

  // A worker on `host` for modem `modem`, its calls `program`.
  std::unique_ptr<e2e::ChildProcess> Worker(int host, int modem, const std::string& program) {
    const std::string id = "host-" + std::to_string(host);
    return std::make_unique<e2e::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "exec " + network_.Exec(host) + " " + OSTREL_QUEUE_BINARY +
                                                      " run --store " + server_.Url("ostrel") + " --state " +
                                                      temp_.File(id) + " --host-id " + id + " --port /dev/ttyB" +
                                                      std::to_string(modem) + " --program " + program +
                                                      " --config " + temp_.File("queue.conf") + " 2>>" +
                                                      temp_.File("workers.log")});
  }

  // ostrel-queue add on `host`; the id.
  std::string Add(int host, const std::string& text) {
    std::string output;
    support::ShellStatus(network_.Exec(host) + " " + OSTREL_QUEUE_BINARY + " add --store " + server_.Url("ostrel") +
                             " 0612345678 '" + text + "'",
                         &output);
    return output.substr(0, output.find('\n'));
  }

  // A message queued on host 1 to its claim by an idle worker on host 2.
  void Latency() {
    auto worker = Worker(2, 0, "/bin/true");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // started, listening
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle again
      ms.push_back(ClaimedAfter(connection_, Add(1, "across " + std::to_string(i))));
    }
    PrintLatency(" across namespaces (queued on one host, claimed on another)", ms);
  }

  // `messages` queued at once, called by a worker on each (host, modem) of
  // `modems`; from the first queued to the last filed, on the database's clock.
  double Burst(const std::vector<std::pair<int, int>>& modems, int messages) {
    connection_.Exec("DELETE FROM ostrel_history; DELETE FROM ostrel_messages; DELETE FROM ostrel_workers");
    std::vector<std::unique_ptr<e2e::ChildProcess>> workers;
    for (const auto& [host, modem] : modems) workers.push_back(Worker(host, modem, temp_.File("call")));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // started, listening
    queue::pg::TPgStore store(server_.SocketUrl("ostrel"));
    store.Connect();
    QueueBurst(store, messages);
    const auto end = Clock::now() + std::chrono::seconds(120);
    const std::string total = std::to_string(messages);
    while (Value(connection_, "SELECT count(*) FROM ostrel_messages WHERE state = 'sent'") != total &&
           Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::stod(Value(connection_, "SELECT extract(epoch FROM max(filed_at) - min(queued_at)) "
                                        "FROM ostrel_messages WHERE state = 'sent' HAVING count(*) = " + total));
  }

 private:
  support::TempDir temp_;
  support::TNetworkNamespaces network_;
  support::TPostgresServer server_;
  queue::pg::TConnection connection_;
  std::string problem_;
};

void AcrossHosts() {
  if (::geteuid() != 0) {
    std::printf("SKIPPED: across namespaces: network namespaces need root\n");
    return;
  }
  TSpreadOut hosts;
  if (!hosts.Problem().empty()) {
    std::printf("SKIPPED: across namespaces: %s\n", hosts.Problem().c_str());
    return;
  }
  hosts.Latency();
  constexpr int kMessages = 36;
  const double three = hosts.Burst({{1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {3, 1}}, kMessages);
  const double one = hosts.Burst({{1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}}, kMessages);
  std::printf("burst of %d one-second calls: 6 modems on 3 hosts %.2f s, 6 modems on one host %.2f s: "
              "%+.1f %% (target within 5 %%)\n",
              kMessages, three, one, (three - one) / one * 100);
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
  QueueBurst(queuer, count);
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
  AcrossHosts();
  return 0;
}
