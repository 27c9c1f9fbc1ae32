/*
 * Builds the text of a Prometheus scrape from three sources: the queue's counts and the workers'
 * states, which the caller passes in, and the request counts gathered in TRequestCounts.
 * MetricsText writes each metric as its HELP and TYPE lines followed by its samples, and appends
 * the request counts last. Only those counts are shared between threads, under their own mutex.
 * RouteTemplate supplies route names from a small fixed set, which keeps the number of series
 * bounded.
 */
#include "gateway/metrics.h"

#include <set>

namespace gateway {

namespace {

// A worker whose state is not in this list gets 0 on each of its ostrel_worker_state lines, so a
// new state must be added here to show up.
constexpr const char* kWorkerStates[] = {"ready", "sending", "device-missing", "resting", "stopped"};

// A label value as the text format escapes it.
std::string Label(const std::string& value) {
  // A quote or backslash gets a backslash before it, and a line break becomes a backslash and an
  // n. Unescaped, either could end the label or the line early and spoil the scrape.
  std::string escaped;
  for (const char c : value) {
    if (c == '\\' || c == '"') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

void Help(std::string& text, const char* name, const char* type, const char* help) {
  text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void TRequestCounts::Count(const std::string& route, unsigned code) {
  std::lock_guard lock(mutex_);
  // The first request of a pair creates its entry at 0 and raises it to 1, so a route and code not
  // yet seen have no line at all.
  ++counts_[{route, code}];
}

std::string TRequestCounts::Text() const {
  std::string text;
  Help(text, "ostrel_gateway_requests_total", "counter", "Requests answered, by route and status code.");
  std::lock_guard lock(mutex_);
  for (const auto& [key, count] : counts_) {
    text += "ostrel_gateway_requests_total{route=\"" + Label(key.first) + "\",code=\"" +
            std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
  }
  return text;
}

std::string RouteTemplate(const std::string& path) {
  static const std::set<std::string> kFixed = {"/v1/messages", "/v1/alertmanager", "/metrics", "/healthz",
                                               "/readyz"};
  if (kFixed.contains(path)) return path;
  constexpr char kMessage[] = "/v1/messages/";
  // sizeof counts the closing zero, so the prefix is 14 - 1 = 13 characters. "/v1/messages/7" has
  // 14 and matches; "/v1/messages/" has no id and "/v1/messages/7/x" has a second slash, so both
  // become "other".
  if (path.rfind(kMessage, 0) == 0 && path.size() > sizeof kMessage - 1 &&
      path.find('/', sizeof kMessage - 1) == std::string::npos) {
    return "/v1/messages/{id}";
  }
  return "other";
}

std::string MetricsText(const queue::TQueueCounts& counts, const std::vector<queue::TWorkerState>& workers,
                        const TRequestCounts& requests) {
  std::string text;
  Help(text, "ostrel_queue_messages", "gauge", "Messages in the spool, by state.");
  for (const auto& [state, count] : {std::pair{"queued", counts.Queued}, {"sending", counts.Sending},
                                     {"sent", counts.Sent}, {"failed", counts.Failed},
                                     {"unknown", counts.Unknown}, {"expired", counts.Expired}}) {
    text += std::string("ostrel_queue_messages{state=\"") + state + "\"} " + std::to_string(count) + "\n";
  }
  Help(text, "ostrel_queue_oldest_queued_seconds", "gauge", "Age of the oldest queued message, 0 when none is queued.");
  // A negative age means no age is known, as in a fresh TQueueCounts with its -1, and is shown as
  // 0.
  text += "ostrel_queue_oldest_queued_seconds " +
          std::to_string(counts.OldestQueuedSeconds < 0 ? 0 : counts.OldestQueuedSeconds) + "\n";
  Help(text, "ostrel_worker_ready", "gauge", "1 when the modem's worker is ready to send.");
  for (const auto& worker : workers) {
    text += "ostrel_worker_ready{device=\"" + Label(worker.Device) + "\"} " + (worker.Ready() ? "1" : "0") + "\n";
  }
  Help(text, "ostrel_worker_state", "gauge", "1 for the state the modem's worker is in, 0 for the others.");
  for (const auto& worker : workers) {
    for (const char* state : kWorkerStates) {
      text += "ostrel_worker_state{device=\"" + Label(worker.Device) + "\",state=\"" + state + "\"} " +
              (worker.State == state ? "1" : "0") + "\n";
    }
  }
  return text + requests.Text();
}

}  // namespace gateway
