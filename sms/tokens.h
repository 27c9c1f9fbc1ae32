#pragma once
// The prepaid token list of the current user.

#include <string>

/// The identifier of a call made without a token, on the premium-rate number.
inline constexpr char kIdentifierWithoutToken[] = "SMS2";

/// "SMS2" when no token is free, otherwise the oldest token that no running
/// call has reserved, between "<" and ">". That token is reserved for this
/// call until it is used up or released, or the process ends.
std::string IdentifierFromTokens();

/// Stores the token that `received` holds between its first "<" and first ">".
void AppendToken(const std::string& received);

/// Uses up the token this call reserved, wherever it now stands in the list,
/// and nothing when the list no longer holds it; without a reservation, the
/// oldest token.
void ConsumeFirstToken();

/// Ends the reservation of the token this call chose and did not use up; it
/// stays in the list for the next call.
void ReleaseReservedToken();
