#include "sms/tokens.h"

std::string IdentifierFromTokens() { return "SMS2"; }

void AppendToken(const std::string&) {}

void ConsumeFirstToken() {}
