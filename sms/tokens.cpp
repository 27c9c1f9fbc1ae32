// The prepaid tokens: one registry value of the current user holding them
// oldest first, joined by "/". Each operation reads the list afresh; a read
// followed by a write holds the store's lock throughout, so that programs
// sending at the same time neither lose nor duplicate a token. A call
// reserves the token it sends with a lease that dies with its process, so
// that calls running at once on several modems each send a token of their own;
// the moment the server takes the message, the lease notes the token spent,
// so that the next call uses it up should this one not get to it.
#include "sms/tokens.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_lease.h"
#include "platform/system/diagnostics.h"

namespace {

const char kKeyPath[] = "Software\\NORVALE\\NvlSms";
const char kValueName[] = "Jetons";

// A call holds its token from its dial to its end: at most the time-outs of
// the dial and of the five steps after it (150 s), their pauses, two waits
// for the store's lock (20 s) and the release of the line. A reservation
// older than that belongs to a program that hangs.
constexpr uint32_t kLongestLease = 180000;  // milliseconds

// The token the running call chose; one call at a time in the process.
std::unique_ptr<TRegistryLease> reserved_token;

class TTokenList {
 public:
  TTokenList() : registry_("") { registry_.SetRootKey(HKEY_CURRENT_USER); }

  std::string Read() { return registry_.ReadString(kKeyPath, kValueName, ""); }
  void Write(const std::string& list) { registry_.WriteString(kKeyPath, kValueName, list); }
  void Delete() { registry_.DeleteKey(kKeyPath, kValueName); }
  /// An empty list goes as a whole: the value is deleted.
  void Store(const std::vector<std::string>& tokens);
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

void TTokenList::Store(const std::vector<std::string>& tokens) {
  if (tokens.empty()) {
    Delete();
  } else {
    Write(Join(tokens));
  }
}

// The note on a token's lease that the server has taken the message sent
// with it: the token is spent, and goes from the list.
const char kSpent[] = "spent";
// The note made just before the list without the spent token is stored,
// followed by that list: whoever finds it can tell whether the list was
// stored, so that the token goes once whatever stops the program.
const char kStoring[] = "storing ";

// Takes the spent token of `lease` out of the list (its first copy, if the
// list still holds it), then settles the lease.
void UseUpSpentToken(TTokenList& tokens, TRegistryLease& lease) {
  const std::string list = tokens.Read();
  const std::string note = lease.Note().value_or("");
  const bool stored = note.starts_with(kStoring) && note.substr(strlen(kStoring)) == list;
  std::vector<std::string> kept = Split(list);
  const auto spent = std::find(kept.begin(), kept.end(), lease.Text());
  if (!stored && spent != kept.end()) {
    kept.erase(spent);
    lease.AddNote(kStoring + Join(kept));
    tokens.Store(kept);
  }
  lease.Settle();
}

// Finishes what calls that ended noted on their leases: each token the
// server took from them goes from the list, once.
void UseUpLeftTokens(TTokenList& tokens, const TRegIniFile::TTransaction& transaction) {
  for (const auto& lease : LeftRegistryLeases(transaction)) UseUpSpentToken(tokens, *lease);
}

// Runs one operation on the list; a failure of the store raises
// ETokenStoreError, which carries its cause to the call.
template <class TOperation>
auto OnTokenStore(TOperation operation) {
  try {
    return operation();
  } catch (const ERegistryException& error) {
    throw ETokenStoreError(error);
  }
}

// The token to send, reserved for this call; nothing when the list is empty
// or when every token is reserved by a running call.
std::optional<std::string> ReserveFreeToken(TTokenList& tokens, bool& held) {
  TRegIniFile::TTransaction transaction(tokens.Registry());
  UseUpLeftTokens(tokens, transaction);
  const std::vector<std::string> list = Split(tokens.Read());
  held = !list.empty();
  const std::optional<std::string> token = FirstFreeToken(list, LeasedRegistryTexts(transaction));
  if (token) reserved_token = TakeRegistryLease(transaction, *token);
  return token;
}

}  // namespace

ETokenStoreError::ETokenStoreError(const ERegistryException& error)
    : ERegistryException(error.Diagnostic()), cause_(InBothLanguages([&error] {
        return Formatted(Translated("Token store: %s"), {InThisLanguage(error.Diagnostic())});
      })) {}

std::string IdentifierFromTokens() {
  ReleaseReservedToken();
  return OnTokenStore([] {
    TTokenList tokens;
    // Money is spent from the dial on: the token the server may hand out
    // must find room then, with tokens held or not.
    tokens.Registry().ProveWritable();
    TRegistryLeaseWait wait(kLongestLease);
    for (;;) {
      bool held = false;
      if (const std::optional<std::string> token = ReserveFreeToken(tokens, held)) {
        return "<" + *token + ">";
      }
      if (!held) return std::string(kIdentifierWithoutToken);
      // Tokens held by running calls are no reason to pay the premium rate:
      // each one comes back, or is used up, when its call ends.
      wait.Next();
    }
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
    UseUpLeftTokens(tokens, transaction);
    if (reserved_token) {
      UseUpSpentToken(tokens, *reserved_token);
    } else if (std::vector<std::string> kept = Split(tokens.Read()); !kept.empty()) {
      kept.erase(kept.begin());
      tokens.Store(kept);
    }
    // Only once the list no longer holds it may another call see it free.
    ReleaseReservedToken();
  });
}

void NoteTokenSpent() {
  if (!reserved_token || reserved_token->Note()) return;
  OnTokenStore([] { reserved_token->AddNote(kSpent); });
}

void ReleaseReservedToken() { reserved_token.reset(); }
