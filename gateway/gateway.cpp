/*
 * Answers the gateway's requests: it checks endpoint, method and token, then reports on the
 * service or queues messages in the store. Handle takes one snapshot of settings, tokens and
 * store, lets Dispatch choose the answer, then counts it and logs a refusal. The refusal string
 * runs through the calls beside the answer: what is left in it goes to the log, and empty means
 * there is nothing to log. Two key stores remember finished work, so a repeated request gets the
 * earlier ids instead of queueing again.
 */
#include "gateway/gateway.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "gateway/alertmanager.h"
#include "queue/pg/database_store.h"

namespace gateway {

namespace {

constexpr std::time_t kIdempotencyLifetime = 24 * 3600;
// While a record is younger than this, the same notification to the same recipient queues nothing;
// after that it is queued anew.
constexpr std::time_t kNotificationLifetime = 10 * 60;
constexpr size_t kMaxIdempotencyKey = 255;

TAnswer Json(unsigned code, std::string body) { return {code, std::move(body), "application/json", {}}; }

// Gives the client and the log the same reason; a caller that wants the log to say more appends to
// the refusal afterwards.
TAnswer Error(unsigned code, const std::string& reason, std::string& refusal) {
  refusal = reason;
  return Json(code, ErrorBody(reason));
}

// The client learns that it may try again; the log (once per client and
// minute, as every refusal) learns why.
TAnswer SpoolFailed(const queue::TSubmitted& submitted, std::string& refusal) {
  TAnswer answer = Error(503, "the spool cannot take the message now", refusal);
  refusal += ": " + submitted.SpoolError;
  return answer;
}

TAnswer Text(unsigned code, std::string body) {
  return {code, std::move(body), "text/plain; charset=utf-8", {}};
}

// The media type without its parameters, in lower case.
std::string MediaType(const std::string& content_type) {
  // Without a ';' find gives npos and substr takes the whole string. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  std::string type = content_type.substr(0, content_type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](char c) { return c == ' ' || c == '\t'; }), type.end());
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

// What identifies a request's message for its Idempotency-Key.
std::string Fingerprint(const queue::TSubmission& submission) {
  // The zero bytes keep the fields apart: without them recipient "12" with text "3" would equal
  // recipient "1" with text "23".
  return submission.Recipient + '\0' + submission.Text + '\0' + submission.Priority + '\0' + submission.Expires;
}

// Also used to repeat an earlier answer, where only the id is filled in and the body is replaced
// afterwards.
TAnswer Created(const queue::TSubmitted& submitted) {
  TAnswer answer = Json(201, CreatedBody(submitted));
  answer.Headers.emplace_back("Location", "/v1/messages/" + submitted.Id);
  return answer;
}

}  // namespace

// The stores take their folders from the settings before these are moved into Reload. The folders
// stay as they are for the life of the object: a later Reload does not move them.
TGateway::TGateway(TSettings settings, TTokens tokens)
    : idempotency_(settings.State + "/idempotency", kIdempotencyLifetime),
      alerts_(settings.State + "/alerts", kNotificationLifetime) {
  Reload(std::move(settings), std::move(tokens));
}

// The new objects are built before the lock is taken, and both pointers change under it, so no
// request sees new settings with old tokens. Requests already running keep the old pair alive
// through their shared pointers.
void TGateway::Reload(TSettings settings, TTokens tokens) {
  auto shared_settings = std::make_shared<const TSettings>(std::move(settings));
  auto shared_tokens = std::make_shared<const TTokens>(std::move(tokens));
  std::lock_guard lock(mutex_);
  settings_ = std::move(shared_settings);
  tokens_ = std::move(shared_tokens);
}

std::shared_ptr<const TSettings> TGateway::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

// Settings and tokens are read under one lock, so they belong together, and the store is opened
// from those same settings.
TGateway::TContext TGateway::Current() const {
  std::lock_guard lock(mutex_);
  return {settings_, tokens_, queue::pg::OpenStore(StoreOf(*settings_))};
}

TAnswer TGateway::Handle(const TRequest& request) {
  const TContext context = Current();
  std::string refusal;
  TAnswer answer = Dispatch(context, request, refusal);
  // Counted under the route's template, so messages with different ids share one counter.
  const std::string route = RouteTemplate(request.Path);
  counts_.Count(route, answer.Code);
  if (!refusal.empty()) {
    refusals_.Refused(request.Client, "refused " + std::to_string(answer.Code) + " " + request.Method + " " + route +
                                          " from " + request.Client + ": " + refusal,
                      std::time(nullptr));
  }
  return answer;
}

// The order of the checks decides which code a request gets: an unknown path is 404 and a wrong
// method 405 even without a token, and a missing token is 401 before the size or content of the
// body matters.
TAnswer TGateway::Dispatch(const TContext& context, const TRequest& request, std::string& refusal) {
  const std::string route = RouteTemplate(request.Path);
  if (route == "other") return Error(404, "no such endpoint", refusal);
  const bool post = route == "/v1/messages" || route == "/v1/alertmanager";
  const std::string method = post ? "POST" : "GET";
  if (request.Method != method && !(method == "GET" && request.Method == "HEAD")) {
    TAnswer answer = Error(405, "use " + method, refusal);
    answer.Headers.emplace_back("Allow", method == "GET" ? "GET, HEAD" : method);
    return answer;
  }
  // These three need no token unless the settings list them as protected. The name stays empty on
  // an open route; the two POST routes that use it are never open.
  const bool open = (route == "/healthz" || route == "/readyz" || route == "/metrics") &&
                    !context.Settings->Protected.contains(route);
  std::string name;
  if (!open) {
    const auto found = context.Tokens->NameOf(BearerToken(request.Authorization));
    if (!found) {
      TAnswer answer = Error(401, context.Tokens->Empty() ? "the gateway has no tokens" : "no valid bearer token", refusal);
      answer.Headers.emplace_back("WWW-Authenticate", "Bearer");
      return answer;
    }
    name = *found;
  }
  if (route == "/healthz") return Text(200, "ok\n");
  if (route == "/readyz") return Ready(context, refusal);
  if (route == "/metrics") {
    TAnswer answer = Text(200, MetricsText(queue::CountOf(context.Store->Messages(), std::time(nullptr)),
                                           context.Store->Workers(), counts_));
    answer.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    return answer;
  }
  if (route == "/v1/messages/{id}") {
    // The id is what follows the last slash: "/v1/messages/abc" looks up "abc".
    const auto found = context.Store->Find(request.Path.substr(request.Path.rfind('/') + 1));
    const auto shown = found ? std::optional<std::string>(queue::ListedJson(*found)) : std::nullopt;
    return shown ? Json(200, *shown + (shown->ends_with('\n') ? "" : "\n")) : Error(404, "no such message", refusal);
  }
  if (request.TooLarge) return Error(413, "the body is larger than 64 KiB", refusal);
  if (route == "/v1/alertmanager") return PostAlert(context, request, name, refusal);
  return PostMessage(context, request, name, refusal);
}

// Asks for a writable store first, then for at least one ready worker. The client reads the
// store's own reason, the log a fixed text.
TAnswer TGateway::Ready(const TContext& context, std::string& refusal) {
  if (const std::string reason = context.Store->Unwritable(); !reason.empty()) {
    refusal = "not ready: the spool cannot be written";
    return Text(503, "not ready: " + reason + "\n");
  }
  const auto workers = context.Store->Workers();
  // none_of is true for an empty list, so a store without workers is not ready either.
  if (std::none_of(workers.begin(), workers.end(), [](const auto& worker) { return worker.Ready(); })) {
    refusal = "not ready: no worker is ready";
    return Text(503, "not ready: no worker is ready\n");
  }
  return Text(200, "ready\n");
}

namespace {

// The request's message, or the refusal of its body; neither for another type.
TRequestedMessage RequestedMessage(const TRequest& request) {
  const std::string type = MediaType(request.ContentType);
  if (type == "application/json") return MessageFromJson(request.Body);
  if (type == "application/x-www-form-urlencoded") return MessageFromForm(request.Form);
  return {};
}

// The record kept for an Idempotency-Key: what the message was, its id, the answer's body.
struct TKept {
  std::string Fingerprint, Id, Body;
};

// The body comes last because it may hold line ends itself; the fingerprint is plain hex digits,
// and the id must not contain a line end.
std::string Record(const TKept& kept) { return kept.Fingerprint + "\n" + kept.Id + "\n" + kept.Body; }

std::optional<TKept> ParseRecord(const std::string& record) {
  const size_t first = record.find('\n');
  // Without a first line end the second is npos too, so one test refuses both kinds of incomplete
  // record.
  const size_t second = first == std::string::npos ? first : record.find('\n', first + 1);
  if (second == std::string::npos) return std::nullopt;
  return TKept{record.substr(0, first), record.substr(first + 1, second - first - 1), record.substr(second + 1)};
}

}  // namespace

// Reads the message, then queues it directly or, with an Idempotency-Key, at most once while the
// key's record lasts. The same key with the same message gets the first answer again; with another
// message it gets 422.
TAnswer TGateway::PostMessage(const TContext& context, const TRequest& request, const std::string& name,
                              std::string& refusal) {
  TRequestedMessage requested = RequestedMessage(request);
  // Neither a message nor an error means that the content type is not one of the two, so this test
  // must come before the one for a bad body.
  if (!requested.Submission && requested.Error.empty()) {
    return Error(415, "the body must be application/json or application/x-www-form-urlencoded", refusal);
  }
  if (!requested.Submission) return Error(400, requested.Error, refusal);
  queue::TSubmission& submission = *requested.Submission;
  // The sender's name is left out of the fingerprint, as the key already contains it.
  submission.Headers.emplace_back("X-Submitted-By", name);
  if (request.IdempotencyKey.size() > kMaxIdempotencyKey) {
    return Error(400, "the Idempotency-Key is longer than 255 bytes", refusal);
  }
  std::string id;
  if (request.IdempotencyKey.empty()) return Queue(context, request, submission, name, id, refusal);

  // Keys are the token's own: two clients cannot see each other's answers.
  const std::string key = name + "\n" + request.IdempotencyKey;
  const std::string fingerprint = StableHash(Fingerprint(submission));
  // Held until the method returns, over lookup, queueing and keeping. A second request with this
  // key waits here and then finds the record; without the lock both could find nothing and queue
  // the message twice. Other keys are not held up.
  const TKeyStore::TLock held(idempotency_, key);
  if (const auto found = idempotency_.Find(key)) {
    const auto kept = ParseRecord(*found);
    // A record that cannot be taken apart counts as a mismatch, so nothing is queued under a key
    // whose history is unclear.
    if (!kept || kept->Fingerprint != fingerprint) {
      return Error(422, "this Idempotency-Key was used for another message", refusal);
    }
    // Nothing is submitted here: the kept id rebuilds the Location header, and the kept body
    // replaces the generated one.
    queue::TSubmitted again;
    again.Id = kept->Id;
    TAnswer answer = Created(again);
    answer.Body = kept->Body;
    return answer;
  }
  const TAnswer answer = Queue(context, request, submission, name, id, refusal);
  // Only a success is kept, so after a refusal or a spool error the client may use the same key
  // again.
  if (answer.Code != 201) return answer;
  if (const std::string reason = idempotency_.Keep(key, Record({fingerprint, id, answer.Body})); !reason.empty()) {
    // The message is queued: the answer says so, and the log why a repeat may queue it again.
    Log("message " + id + " queued, but its Idempotency-Key is not kept: " + reason);
  }
  return answer;
}

// A refusal by the store concerns the message and is 400; a spool error concerns the gateway and
// is 503, which may pass. The id is set only on success.
TAnswer TGateway::Queue(const TContext& context, const TRequest& request, const queue::TSubmission& submission,
                        const std::string& name, std::string& id, std::string& refusal) {
  const queue::TSubmitted submitted = context.Store->Submit(submission);
  if (!submitted.Refusal.empty()) return Error(400, submitted.Refusal, refusal);
  if (!submitted.SpoolError.empty()) return SpoolFailed(submitted, refusal);
  id = submitted.Id;
  Log("queued " + submitted.Id + " for " + name + " from " + request.Client);
  return Created(submitted);
}

TAnswer TGateway::PostAlert(const TContext& context, const TRequest& request, const std::string& name,
                            std::string& refusal) {
  if (MediaType(request.ContentType) != "application/json") {
    return Error(415, "the body must be application/json", refusal);
  }
  TRoute route;
  const auto to = request.Query.find("to");
  const auto named = request.Query.find("route");
  // Exactly one of the two parameters counts. With both or neither the recipients stay empty and
  // the request ends in the 400 below. With "to" the priorities are those of a default route.
  if (to != request.Query.end() && named == request.Query.end()) {
    route.Recipients = SplitList(to->second);
  } else if (named != request.Query.end() && to == request.Query.end()) {
    const auto found = context.Settings->Route(named->second);
    if (!found) return Error(400, "no route named \"" + named->second + "\" in the configuration", refusal);
    route = *found;
  }
  if (route.Recipients.empty()) return Error(400, "give the recipients: ?to=NUMBER,... or ?route=NAME", refusal);
  const TParsedNotification parsed = ParseNotification(request.Body, route);
  if (!parsed.Notification) return Error(400, parsed.Error, refusal);

  nlohmann::json ids = nlohmann::json::array();
  // The first failure ends the loop and the whole request. If the second of three recipients
  // fails, the repeat finds the first one's id in the store and submits the second and third.
  for (const auto& recipient : route.Recipients) {
    // Alertmanager sends a notification again until it gets a 2xx: each
    // recipient's message is queued once, the ones done before a failure are kept.
    const std::string key = parsed.Notification->Identity + "\n" + recipient;
    // Released at the end of each round, so a request holds one key at a time, and two requests
    // with the same recipients in opposite order cannot block each other.
    const TKeyStore::TLock held(alerts_, key);
    if (const auto kept = alerts_.Find(key)) {
      ids.push_back(*kept);
      continue;
    }
    queue::TSubmission submission{recipient, parsed.Notification->Text, parsed.Notification->Priority, "",
                                  {{"X-Submitted-By", name}}};
    const queue::TSubmitted submitted = context.Store->Submit(submission);
    if (!submitted.Refusal.empty()) return Error(400, submitted.Refusal, refusal);
    if (!submitted.SpoolError.empty()) return SpoolFailed(submitted, refusal);
    // The message is already queued, so a record that cannot be written is logged and does not
    // fail the request.
    if (const std::string reason = alerts_.Keep(key, submitted.Id); !reason.empty()) {
      Log("alert " + submitted.Id + " queued, but not noted as done: " + reason);
    }
    Log("queued alert " + submitted.Id + " for " + name + " from " + request.Client);
    ids.push_back(submitted.Id);
  }
  // The ids stand in the order of the recipients, those from earlier deliveries included.
  return Json(200, nlohmann::json{{"ids", ids}}.dump() + "\n");
}

}  // namespace gateway
