#pragma once
// The prepaid token list of the current user.

#include <string>

/// The identifier of a call made without a token, on the premium-rate number.
inline constexpr char kIdentifierWithoutToken[] = "SMS2";

/// "SMS2" when no token is held, otherwise the oldest token between "<" and ">".
std::string IdentifierFromTokens();

/// Stores the token that `received` holds between its first "<" and first ">".
void AppendToken(const std::string& received);

/// Uses up the oldest token.
void ConsumeFirstToken();
