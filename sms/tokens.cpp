// The prepaid tokens: one registry value of the current user holding them
// oldest first, joined by "/". Each operation reads the list afresh; a read
// followed by a write holds the store's lock throughout, so that programs
// sending at the same time neither lose nor duplicate a token. A call
// reserves the token it sends with a lease that dies with its process, so
// that calls running at once on several modems each send a token of their own.
#include "sms/tokens.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/registry.h"

namespace {

const char kKeyPath[] = "Software\\NORVALE\\NvlSms";
const char kValueName[] = "Jetons";

// The token the running call chose; one call at a time in the process.
std::unique_ptr<TRegistryLease> reserved_token;

class TTokenList {
 public:
  TTokenList() : registry_("") { registry_.SetRootKey(HKEY_CURRENT_USER); }

  std::string Read() { return registry_.ReadString(kKeyPath, kValueName, ""); }
  void Write(const std::string& list) { registry_.WriteString(kKeyPath, kValueName, list); }
  void Delete() { registry_.DeleteKey(kKeyPath, kValueName); }
  TRegIniFile& Registry() { return registry_; }

 private:
  TRegIniFile registry_;
};

// The tokens of a list, empty ones included ("/T2" holds "" and "T2"); none
// in an empty list.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> tokens;
  if (list.empty()) return tokens;
  for (size_t begin = 0;;) {
    const size_t separator = list.find('/', begin);
    tokens.push_back(list.substr(begin, separator - begin));
    if (separator == std::string::npos) return tokens;
    begin = separator + 1;
  }
}

std::string Join(const std::vector<std::string>& tokens) {
  std::string list;
  for (size_t i = 0; i < tokens.size(); ++i) list += (i == 0 ? "" : "/") + tokens[i];
  return list;
}

// The oldest token that no running call holds. Each reservation covers one
// copy of its token, so a token the list holds twice can serve two calls.
std::optional<std::string> FirstFreeToken(const std::vector<std::string>& tokens,
                                          std::multiset<std::string> reserved) {
  for (const std::string& token : tokens) {
    const auto found = reserved.find(token);
    if (found == reserved.end()) return token;
    reserved.erase(found);
  }
  return std::nullopt;
}

// Takes out of `tokens` the one this call used: the first copy of the token
// it reserved, or without a reservation the oldest. False when there is none.
bool TakeOutUsedToken(std::vector<std::string>& tokens) {
  const auto used = reserved_token ? std::find(tokens.begin(), tokens.end(), reserved_token->Text())
                                   : tokens.begin();
  if (used == tokens.end()) return false;
  tokens.erase(used);
  return true;
}

// Runs one operation on the list; a failure of the store notes its cause
// (the store's path and the reason, never a token) and goes on to the call.
template <class TOperation>
auto OnTokenStore(TOperation operation) {
  try {
    return operation();
  } catch (const ERegistryException& error) {
    NoteCause(Formatted(Translated("Token store: %s"), {error.Message()}));
    throw;
  }
}

}  // namespace

std::string IdentifierFromTokens() {
  ReleaseReservedToken();
  return OnTokenStore([] {
    TTokenList tokens;
    // Without a list the store's folder is left as it is.
    if (tokens.Read().empty()) return std::string(kIdentifierWithoutToken);
    TRegIniFile::TTransaction transaction(tokens.Registry());
    const std::optional<std::string> token =
        FirstFreeToken(Split(tokens.Read()), tokens.Registry().LeasedTexts());
    if (!token) return std::string(kIdentifierWithoutToken);  // each one is in use
    reserved_token = tokens.Registry().Lease(*token);
    return "<" + *token + ">";
  });
}

void AppendToken(const std::string& received) {
  const size_t open = received.find('<');
  const size_t close = received.find('>');
  if (open == std::string::npos || close == std::string::npos || close <= open) return;
  const std::string token = received.substr(open + 1, close - open - 1);
  OnTokenStore([&] {
    TTokenList tokens;
    TRegIniFile::TTransaction transaction(tokens.Registry());
    const std::string list = tokens.Read();
    tokens.Write(list.empty() ? token : list + "/" + token);
  });
}

void ConsumeFirstToken() {
  OnTokenStore([] {
    TTokenList tokens;
    TRegIniFile::TTransaction transaction(tokens.Registry());
    std::vector<std::string> kept = Split(tokens.Read());
    if (TakeOutUsedToken(kept)) {
      if (kept.empty()) {
        tokens.Delete();
      } else {
        tokens.Write(Join(kept));
      }
    }
    // Only once the list no longer holds it may another call see it free.
    ReleaseReservedToken();
  });
}

void ReleaseReservedToken() { reserved_token.reset(); }
