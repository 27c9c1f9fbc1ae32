#pragma once
// HTTP by libmicrohttpd: one daemon per listening socket, a thread for each
// connection (so that the flushes of messages sent at once overlap), limits
// on connections, header size, body size and time, TLS when configured.

#include <microhttpd.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/deadlines.h"
#include "gateway/gateway.h"

namespace gateway {

/// The sockets to serve: those systemd handed over (LISTEN_FDS), else one
/// bound to each of `listen` (ADDRESS:PORT, [v6]:PORT). The reason on failure.
std::string ListeningSockets(const std::vector<std::string>& listen, std::vector<int>& sockets);

class TServer {
 public:
  /// What the callbacks of libmicrohttpd reach.
  struct TContext {
    TGateway* Gateway;
    TDeadlines* Deadlines;
  };

  explicit TServer(TGateway& gateway) : gateway_(gateway) {}
  ~TServer() { Stop(); }
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  /// Serves `sockets` (taken over); the reason on failure, else "".
  std::string Start(const std::vector<int>& sockets, const TSettings& settings);
  void Stop();

 private:
  TGateway& gateway_;
  std::unique_ptr<TDeadlines> deadlines_;
  std::string certificate_, key_;  // PEM, kept while the daemons run
  TContext context_{};
  std::vector<MHD_Daemon*> daemons_;
};

}  // namespace gateway
