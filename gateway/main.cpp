// ostrel-gateway: the HTTP door to the queue. It queues messages in the spool
// with the queue's own code, shows them and the workers' states, and takes
// Alertmanager's webhook.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "gateway/log.h"
#include "gateway/server.h"
#include "queue/pg/commands.h"
#include "queue/spool.h"

namespace {

constexpr char kUsage[] =
    "Usage: ostrel-gateway [--config FILE] [--spool DIR | --store URL] [--listen ADDRESS:PORT]... [--tokens FILE]\n"
    "       ostrel-gateway --help | --version\n";

constexpr char kHelp[] =
    "\n"
    "Queues SMS messages that arrive by HTTP, in the spool of ostrel-queue.\n"
    "\n"
    "  POST /v1/messages      a message: JSON {\"to\", \"text\", \"priority\", \"expires\"}\n"
    "                         or a form (to=...&text=...); Idempotency-Key: honoured\n"
    "  GET  /v1/messages/ID   a message's state and fields\n"
    "  POST /v1/alertmanager  Alertmanager's webhook: ?to=NUMBER,... or ?route=NAME\n"
    "  GET  /metrics          Prometheus metrics of the queue and the gateway\n"
    "  GET  /healthz, /readyz whether the gateway answers, whether it can queue\n"
    "\n"
    "Options:\n"
    "  --config FILE          the configuration (default /etc/ostrel/gateway.conf)\n"
    "  --spool DIR            the spool (default $OSTREL_SPOOL, else /var/spool/ostrel)\n"
    "  --store URL            the queue's store: a folder, or a postgresql:// database\n"
    "                         (default $OSTREL_STORE)\n"
    "  --listen ADDRESS:PORT  where to listen, repeatable (default 127.0.0.1:8460,\n"
    "                         or the sockets systemd hands over)\n"
    "  --tokens FILE          the bearer tokens, NAME:TOKEN lines\n"
    "                         (default /etc/ostrel/gateway.tokens)\n"
    "\n"
    "Every endpoint but /healthz, /readyz and /metrics needs\n"
    "\"Authorization: Bearer TOKEN\". SIGHUP reads the configuration and the tokens\n"
    "again. See ostrel-gateway(1).\n";

// Returns 2, the exit status for a command line that does not parse. The later failures in main,
// such as settings that do not load or a socket that cannot be bound, return 1.
int Usage(const std::string& problem) {
  std::cerr << "ostrel-gateway: " << problem << "\n" << kUsage;
  return 2;
}

// Runs at the start and at each reload. Neither a bad line nor an empty result is fatal: the
// problems are logged and the gateway goes on with the tokens that were read.
gateway::TTokens LoadTokens(const gateway::TSettings& settings) {
  std::vector<std::string> problems;
  gateway::TTokens tokens = gateway::ReadTokens(settings.Tokens, problems);
  for (const auto& problem : problems) gateway::Log(problem);
  if (tokens.Empty()) {
    gateway::Log("no token in " + settings.Tokens + ": every request that needs one is refused (401)");
  }
  return tokens;
}

// Waits for signals, reloads on SIGHUP; returns at SIGTERM or SIGINT.
void Serve(const gateway::TCommandLine& command_line, gateway::TGateway& gateway, const sigset_t& signals) {
  for (;;) {
    int signal = 0;
    // sigwait takes signals that are blocked and pending, which is why main blocks this set first.
    // A SIGHUP or SIGTERM that arrives during a reload stays pending and is taken on the next
    // round.
    if (::sigwait(&signals, &signal) != 0) continue;
    if (signal != SIGHUP) return;
    std::string problem;
    auto settings = gateway::LoadSettings(command_line, problem);
    if (!settings) {
      // Reload has not been called yet, so the gateway keeps its old settings and tokens and goes
      // on serving.
      gateway::Log("configuration not reloaded: " + problem);
      continue;
    }
    // The tokens must be read before the next line, which moves away the settings that hold their
    // path.
    gateway::TTokens tokens = LoadTokens(*settings);
    gateway.Reload(std::move(*settings), std::move(tokens));
    gateway::Log("configuration and tokens reloaded (the sockets, TLS and limits stay as they were)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // With an argc of 0 there is no program name to skip, so the range starts at argv itself and is
  // empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage << kHelp;
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    std::cout << "ostrel-gateway " OSTREL_GATEWAY_VERSION "\n";
    return 0;
  }
  std::string problem;
  const auto command_line = gateway::ParseCommandLine(args, problem);
  if (!command_line) return Usage(problem);
  auto settings = gateway::LoadSettings(*command_line, problem);
  if (!settings) {
    std::cerr << "ostrel-gateway: " << problem << std::endl;
    return 1;
  }
  // Anything reported by Unread() ends the start when the configuration is a file other than the
  // default one. With /etc/ostrel/gateway.conf the same report does not stop it.
  if (!settings->File->Unread().English.empty() && command_line->Config != "/etc/ostrel/gateway.conf") {
    std::cerr << "ostrel-gateway: " << command_line->Config << ": " << settings->File->Unread().English << std::endl;
    return 1;
  }
  // EEXIST is the usual result after the first start. Another failure is logged and the start goes
  // on.
  if (::mkdir(settings->State.c_str(), 0700) != 0 && errno != EEXIST) {
    gateway::Log("cannot make " + settings->State + ": " + queue::SystemText(errno) +
                 ": Idempotency-Key and Alertmanager's retries cannot be remembered");
  }

  const queue::TSpool spool = queue::SpoolAt(gateway::StoreOf(*settings));
  // Only a spool in folders is prepared here; a database URL skips the stat. If the outgoing
  // folder exists, nothing is made.
  if (struct stat folder{}; !queue::pg::IsDatabaseUrl(gateway::StoreOf(*settings)) &&
                            ::stat(spool.Outgoing().c_str(), &folder) != 0) {
    // A spool of the caller's own, made on first use as add makes it; /readyz tells when it cannot be.
    if (std::string reason = queue::MakeFolders(spool); !reason.empty()) gateway::Log(reason);
  }

  // Signals are taken by the main thread alone: blocked before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  // A new thread inherits the mask of the thread that starts it, so the server's threads keep
  // these three blocked and they are left for sigwait in Serve. A signal added here also needs a
  // case there, since Serve returns on everything but SIGHUP.
  for (const int signal : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<int> sockets;
  if (std::string reason = gateway::ListeningSockets(settings->Listen, sockets); !reason.empty()) {
    std::cerr << "ostrel-gateway: " << reason << std::endl;
    return 1;
  }
  gateway::TTokens tokens = LoadTokens(*settings);
  // A copy, because the next line moves the settings into the gateway while Start and the log line
  // below still need them.
  const gateway::TSettings first = *settings;
  gateway::TGateway gateway(std::move(*settings), std::move(tokens));
  // Declared after the gateway it refers to, so it is destroyed before it.
  gateway::TServer server(gateway);
  if (std::string reason = server.Start(sockets, first); !reason.empty()) {
    std::cerr << "ostrel-gateway: " << reason << std::endl;
    return 1;
  }
  gateway::Log("serving the spool " + spool.Root + (first.Certificate.empty() ? "" : " over TLS"));
  Serve(*command_line, gateway, signals);
  // The server's threads call into the gateway, so they are stopped while it still exists.
  server.Stop();
  return 0;
}
