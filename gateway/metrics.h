#pragma once
// GET /metrics: the spool's figures read at each scrape, and the gateway's own
// request counts, in Prometheus' text format.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "queue/census.h"
#include "queue/worker_state.h"

namespace gateway {

/// Requests answered, by route template and status code.
class TRequestCounts {
 public:
  void Count(const std::string& route, unsigned code);
  std::string Text() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, unsigned>, unsigned long long> counts_;
};

/// The route template of a path: "/v1/messages/{id}" for a message's own, "other" for an unknown one.
std::string RouteTemplate(const std::string& path);

std::string MetricsText(const queue::TQueueCounts& counts, const std::vector<queue::TWorkerState>& workers,
                        const TRequestCounts& requests);

}  // namespace gateway
