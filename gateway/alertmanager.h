#pragma once
// Alertmanager's webhook (payload version 4) as the text of one SMS, its
// priority, and what makes two deliveries the same notification: Alertmanager
// sends a notification again when it got no 2xx, and that must queue nothing more.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/settings.h"

namespace gateway {

/// The longest text a notification becomes, in characters.
inline constexpr size_t kAlertTextLength = 160;

struct TNotification {
  std::string Text;
  std::string Priority;
  /// Group key, status, the alerts' fingerprints and start times: the same
  /// for a retried delivery, another for a reminder or a change.
  std::string Identity;
};

struct TParsedNotification {
  std::optional<TNotification> Notification;
  std::string Error;
};

TParsedNotification ParseNotification(std::string_view body, const TRoute& route);

/// `text` cut to at most `length` UTF-8 characters, "..." ending a cut one.
std::string FitText(const std::string& text, size_t length);

}  // namespace gateway
