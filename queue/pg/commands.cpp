/*
 * Checks the address of a PostgreSQL store and runs the init and add commands over it. Both
 * address checks go through Options(), where libpq splits the text without connecting, so an
 * address can be refused before the database is contacted. InitStore() turns the result of
 * InitSchema() into a message and an exit status, and AddToStore() gives AddMessageWith() a way to
 * submit to the database.
 */
#include "queue/pg/commands.h"

#include <libpq-fe.h>

#include <iostream>
#include <memory>

#include "platform/system/diagnostics.h"
#include "queue/pg/database_store.h"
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

namespace {

using TOptions = std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)>;

// libpq reads the address; nothing of it is parsed here.
TOptions Options(const std::string& url, std::string* reason) {
  char* error = nullptr;
  TOptions options(PQconninfoParse(url.c_str(), &error), PQconninfoFree);
  // libpq leaves no message when it runs out of memory, so the pointer is tested before it is
  // read.
  if (!options && reason) *reason = error ? OneLine(error) : "it does not read";
  PQfreemem(error);
  return options;
}

}  // namespace

bool HoldsPassword(const std::string& url) {
  if (!IsDatabaseUrl(url)) return false;
  const TOptions options = Options(url, nullptr);
  // The array ends with an entry whose keyword is null. A failed parse gives no array, and so no
  // password.
  for (const PQconninfoOption* option = options.get(); option && option->keyword; ++option) {
    // PQconninfoParse fills in only what the address states, so a password from PGPASSWORD does
    // not count here, nor does an empty one.
    if (std::string(option->keyword) == "password" && option->val && *option->val) return true;
  }
  return false;
}

std::string PasswordRefusal(const std::string& url) {
  std::string reason;
  if (!Options(url, &reason)) return Formatted(Translated("the store's address is not one libpq takes: %s"), {reason});
  if (HoldsPassword(url)) {
    return Translated("the store's address holds a password, which every user of this host can read; "
                      "put it in a password file (~/.pgpass, or PGPASSFILE) or use a TLS certificate");
  }
  return "";
}

int InitStore(const std::string& url) {
  TConnection connection(url);
  if (!connection.Ok()) return Fail(Formatted(Translated("cannot connect to the store: %s"), {connection.Error()}));
  const TInitialized done = InitSchema(connection);
  if (!done.Error.empty()) return Fail(Formatted(Translated("the store's tables are unchanged: %s"), {done.Error}));
  // Equality is tested first, so a store already up to date is not reported as made. From 0 to 3
  // prints "made", from 1 to 3 "upgraded".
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
  TDatabaseStore store(url);
  // The store connects inside Submit(), which still judges the message when the database is out of
  // reach.
  return AddMessageWith([&](const TSubmission& submission) { return store.Submit(submission); }, options, recipient,
                        words);
}

}  // namespace queue::pg
