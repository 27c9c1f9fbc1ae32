#include "queue/pg/commands.h"

#include <libpq-fe.h>

#include <iostream>
#include <memory>

#include "platform/system/diagnostics.h"
#include "queue/pg/schema.h"
#include "queue/pg/store.h"

namespace queue::pg {

namespace {

int Fail(const std::string& reason) {
  std::cerr << "ostrel-queue: " << reason << std::endl;
  return 1;
}

}  // namespace

bool IsDatabaseUrl(const std::string& store) {
  return store.starts_with("postgresql://") || store.starts_with("postgres://");
}

std::string PasswordRefusal(const std::string& url) {
  char* error = nullptr;
  // libpq reads the URI; nothing of it is parsed here.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(url.c_str(), &error),
                                                                        PQconninfoFree);
  if (!options) {
    std::string reason = error ? OneLine(error) : "it does not read";
    PQfreemem(error);
    return Formatted(Translated("the store's address is not one libpq takes: %s"), {reason});
  }
  for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
    if (std::string(option->keyword) == "password" && option->val && *option->val) {
      return Translated("the store's address holds a password, which every user of this host can read; "
                        "put it in a password file (~/.pgpass, or PGPASSFILE) or use a TLS certificate");
    }
  }
  return "";
}

int InitStore(const std::string& url) {
  TConnection connection(url);
  if (!connection.Ok()) return Fail(Formatted(Translated("cannot connect to the store: %s"), {connection.Error()}));
  const TInitialized done = InitSchema(connection);
  if (!done.Error.empty()) return Fail(Formatted(Translated("the store's tables are unchanged: %s"), {done.Error}));
  if (done.From == done.To) {
    std::cout << Formatted(Translated("the store's tables are at version %s already"), {std::to_string(done.To)})
              << std::endl;
  } else if (done.From == 0) {
    std::cout << Formatted(Translated("the store's tables made, version %s"), {std::to_string(done.To)}) << std::endl;
  } else {
    std::cout << Formatted(Translated("the store's tables upgraded from version %s to %s"),
                           {std::to_string(done.From), std::to_string(done.To)})
              << std::endl;
  }
  return 0;
}

int AddToStore(const std::string& url, const TAddOptions& options, const std::string& recipient,
               const std::vector<std::string>& words) {
  TPgStore store(url);
  const std::string unusable = store.Connect();
  return AddMessageWith(
      [&](const TSubmission& submission) {
        if (!unusable.empty()) {
          // The message is judged first: a refusal says what to mend whatever the store.
          TMessage composed;
          TSubmitted judged = ComposeSubmission(submission, std::time(nullptr), composed);
          if (judged.Refusal.empty()) judged.SpoolError = unusable;
          return judged;
        }
        return store.Queue(submission, std::time(nullptr));
      },
      options, recipient, words);
}

}  // namespace queue::pg
