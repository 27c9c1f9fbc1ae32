#pragma once
// The prepaid token list of the current user.

#include <string>

#include "platform/registry/registry_error.h"

/// A failure of the token store, raised by the functions below, with its
/// cause for the diagnostics (UTF-8): the store's path and the reason, never
/// a token.
class ETokenStoreError : public ERegistryException {
 public:
  explicit ETokenStoreError(const ERegistryException& error);
  const TDiagnostic& Cause() const { return cause_; }

 private:
  TDiagnostic cause_;
};

/// The identifier of a call made without a token, on the premium-rate number.
inline constexpr char kIdentifierWithoutToken[] = "SMS2";

/// "SMS2" when no token is held, otherwise the oldest token that no running
/// call has reserved, between "<" and ">", after waiting for one to be free.
/// That token is reserved for this call until it is used up or released, or
/// the process ends. Raises when the store could not take a new token.
std::string IdentifierFromTokens();

/// Stores the token that `received` holds between its first "<" and first ">".
void AppendToken(const std::string& received);

/// Keeps on disk, at once, that the server has taken the message sent with
/// the token this call reserved: the token is then used up exactly once,
/// by ConsumeFirstToken or, when this program cannot or dies first, by the
/// next call. Nothing without a reservation.
void NoteTokenSpent();

/// Uses up the token this call reserved, wherever it now stands in the list,
/// and nothing when the list no longer holds it; without a reservation, the
/// oldest token. First uses up the tokens that calls which ended noted spent.
void ConsumeFirstToken();

/// Ends the reservation of the token this call chose and did not use up; it
/// stays in the list for the next call.
void ReleaseReservedToken();
