/*
 * Turns an Alertmanager webhook body into the text, priority and identity of one SMS.
 * ParseNotification checks the payload step by step and leaves with an error text at the first
 * thing it cannot accept, so a notification exists only when the body passed. It then builds an
 * identity that does not depend on the order of the alerts, and a text whose middle part FitText
 * shortens. Lengths are counted in UTF-8 characters, not bytes.
 */
#include "gateway/alertmanager.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway {

namespace {

using nlohmann::json;

TParsedNotification Refused(const std::string& error) { return {std::nullopt, error}; }

// Gives "" for a missing key, a value of another type and an object that is none, so callers need
// one test for all of them.
std::string StringAt(const json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

size_t Characters(const std::string& text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character; counting the others counts
    // characters.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Line ends and tabs of annotations become blanks: an SMS is one paragraph.
std::string Flat(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

}  // namespace

// With length 6, "abcdefgh" becomes "abc...": three places go to the dots, and blanks before them
// are dropped, so the result may be shorter than the limit.
std::string FitText(const std::string& text, size_t length) {
  if (Characters(text) <= length) return text;
  std::string cut;
  size_t characters = 0;
  for (const char c : text) {
    const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // The count rises only at a character's first byte, so the cut never falls inside a multi-byte
    // character.
    if (starts && ++characters > length - 3) break;
    cut += c;
  }
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "...";
}

TParsedNotification ParseNotification(std::string_view body, const TRoute& route) {
  const json payload = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded() || !payload.is_object()) return Refused("the body is not a JSON object");
  if (StringAt(payload, "version") != "4") return Refused("not an Alertmanager webhook of version 4");
  const std::string status = StringAt(payload, "status");
  if (status != "firing" && status != "resolved") return Refused("status is neither firing nor resolved");
  const auto alerts = payload.find("alerts");
  if (alerts == payload.end() || !alerts->is_array() || alerts->empty()) return Refused("no alerts");

  std::vector<std::string> identities;
  size_t matching = 0;
  for (const auto& alert : *alerts) {
    if (!alert.is_object()) return Refused("an alert is not a JSON object");
    std::string fingerprint = StringAt(alert, "fingerprint");
    // nlohmann's default object keeps its keys sorted, so equal labels give the same text in
    // whatever order they were sent.
    if (fingerprint.empty()) fingerprint = alert.value("labels", json::object()).dump();
    identities.push_back(fingerprint + "@" + StringAt(alert, "startsAt"));
    matching += StringAt(alert, "status") == status;
  }
  // Sorted, so the same alerts listed in another order make the same identity.
  std::sort(identities.begin(), identities.end());
  TNotification notification;
  notification.Identity = StringAt(payload, "groupKey") + "\n" + status;
  for (const auto& identity : identities) notification.Identity += "\n" + identity;

  const json& first = alerts->front();
  std::string name = StringAt(payload.value("commonLabels", json::object()), "alertname");
  if (name.empty()) name = StringAt(first.value("labels", json::object()), "alertname");
  const json annotations = first.value("annotations", json::object());
  std::string detail = StringAt(annotations, "summary");
  if (detail.empty()) detail = StringAt(annotations, "description");
  // No brackets: the server's character set lacks them.
  const std::string head = Upper(status) + ":" + std::to_string(matching ? matching : alerts->size()) + " ";
  const std::string more = alerts->size() > 1 ? " +" + std::to_string(alerts->size() - 1) + " more" : "";
  std::string subject = Flat(name.empty() ? "alert" : name);
  if (!detail.empty()) subject += ": " + Flat(detail);
  // Only the subject is cut; head and tail stay whole. For three alerts, two of them firing,
  // "FIRING:2 " takes 9 characters and " +2 more" 8, which leaves 143 of 160.
  notification.Text = head + FitText(subject, kAlertTextLength - Characters(head) - Characters(more)) + more;
  notification.Priority = status == "firing" ? route.FiringPriority : route.ResolvedPriority;
  return {std::move(notification), ""};
}

}  // namespace gateway
