// The prepaid tokens: one registry value of the current user holding them
// oldest first, joined by "/". Each operation reads the list afresh; a read
// followed by a write holds the store's lock throughout, so that programs
// sending at the same time neither lose nor duplicate a token.
#include "sms/tokens.h"

#include "platform/registry.h"

namespace {

const char kKeyPath[] = "Software\\NORVALE\\NvlSms";
const char kValueName[] = "Jetons";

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

}  // namespace

std::string IdentifierFromTokens() {
  TTokenList tokens;
  const std::string list = tokens.Read();
  if (list.empty()) return kIdentifierWithoutToken;
  return "<" + list.substr(0, list.find('/')) + ">";
}

void AppendToken(const std::string& received) {
  const size_t open = received.find('<');
  const size_t close = received.find('>');
  if (open == std::string::npos || close == std::string::npos || close <= open) return;
  const std::string token = received.substr(open + 1, close - open - 1);
  TTokenList tokens;
  TRegIniFile::TTransaction transaction(tokens.Registry());
  const std::string list = tokens.Read();
  tokens.Write(list.empty() ? token : list + "/" + token);
}

void ConsumeFirstToken() {
  TTokenList tokens;
  TRegIniFile::TTransaction transaction(tokens.Registry());
  const std::string list = tokens.Read();
  if (list.empty()) return;
  const size_t separator = list.find('/');
  if (separator == std::string::npos) {
    tokens.Delete();
  } else {
    tokens.Write(list.substr(separator + 1));
  }
}
