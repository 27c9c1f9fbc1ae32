#pragma once
// The gateway's endpoints, apart from HTTP: a request as the server read it,
// the answer to send. The settings and tokens may be replaced at any time
// (SIGHUP) while requests are answered on other threads.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gateway/key_store.h"
#include "gateway/log.h"
#include "gateway/metrics.h"
#include "gateway/requests.h"
#include "gateway/settings.h"
#include "gateway/tokens.h"
#include "queue/store.h"

namespace gateway {

struct TRequest {
  std::string Method, Path, Client;
  std::map<std::string, std::string> Query;  // to, route
  std::string ContentType, Authorization, IdempotencyKey;
  std::string Body;
  bool TooLarge = false;
  TFormFields Form;  // decoded when the body is a form
};

struct TAnswer {
  unsigned Code = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;
};

class TGateway {
 public:
  TGateway(TSettings settings, TTokens tokens);

  /// Replaces the settings and the tokens for the requests that follow.
  void Reload(TSettings settings, TTokens tokens);
  TAnswer Handle(const TRequest& request);
  std::shared_ptr<const TSettings> Settings() const;

 private:
  struct TContext {
    std::shared_ptr<const TSettings> Settings;
    std::shared_ptr<const TTokens> Tokens;
    std::shared_ptr<queue::TStore> Store;  // one per request: a database's connection is not shared
  };
  TContext Current() const;
  TAnswer Dispatch(const TContext& context, const TRequest& request, std::string& refusal);
  TAnswer PostMessage(const TContext& context, const TRequest& request, const std::string& name, std::string& refusal);
  /// Queues `submission`; `id` its id when the answer is 201.
  TAnswer Queue(const TContext& context, const TRequest& request, const queue::TSubmission& submission,
                const std::string& name, std::string& id, std::string& refusal);
  TAnswer PostAlert(const TContext& context, const TRequest& request, const std::string& name, std::string& refusal);
  TAnswer Ready(const TContext& context, std::string& refusal);

  mutable std::mutex mutex_;
  std::shared_ptr<const TSettings> settings_;
  std::shared_ptr<const TTokens> tokens_;
  TRequestCounts counts_;
  TRefusalLog refusals_;
  TKeyStore idempotency_;
  TKeyStore alerts_;
};

}  // namespace gateway
