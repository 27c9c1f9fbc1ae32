/*
 * Turns a request body, JSON or form, into a submission, and results into JSON answers. Both
 * readers go through SetField, which knows the allowed names, and end in Checked, which demands a
 * recipient and a text. The first problem found ends the reading, and its reason comes back in
 * place of a submission.
 */
#include "gateway/requests.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/system/text.h"

namespace gateway {

namespace {

using nlohmann::json;

// Used only for the list in error messages; SetField has its own copy of the names, so a new field
// must be added in both.
constexpr const char* kFields[] = {"to", "text", "priority", "expires"};

// Sets the field `name` of `submission`; false for a name it lacks.
bool SetField(queue::TSubmission& submission, const std::string& name, const std::string& value) {
  if (name == "to") submission.Recipient = value;
  else if (name == "text") submission.Text = value;
  else if (name == "priority") submission.Priority = value;
  else if (name == "expires") submission.Expires = value;
  else return false;
  return true;
}

TRequestedMessage Refused(const std::string& error) { return {std::nullopt, error}; }

std::string Known() {
  std::string list;
  for (const char* field : kFields) list += std::string(list.empty() ? "" : ", ") + field;
  return list;
}

// An empty value counts as a missing one: {"to": ""} is refused like {}. Priority and expiry may
// stay empty.
TRequestedMessage Checked(queue::TSubmission submission) {
  if (submission.Recipient.empty()) return Refused("no recipient (\"to\")");
  if (submission.Text.empty()) return Refused("no text (\"text\")");
  return {std::move(submission), ""};
}

}  // namespace

TRequestedMessage MessageFromJson(std::string_view body) {
  // With exceptions off, bad input gives a discarded value, which must be tested before the value
  // is used.
  const json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Refused("the body is not JSON");
  if (!parsed.is_object()) return Refused("the body is not a JSON object");
  queue::TSubmission submission;
  for (const auto& [name, value] : parsed.items()) {
    // Numbers are refused too, so {"to": 123} fails where {"to": "123"} passes.
    if (!value.is_string()) return Refused("\"" + name + "\" is not a string");
    if (!SetField(submission, name, value.get<std::string>())) {
      return Refused("unknown field \"" + name + "\" (known: " + Known() + ")");
    }
  }
  return Checked(std::move(submission));
}

TRequestedMessage MessageFromForm(const TFormFields& fields) {
  queue::TSubmission submission;
  std::vector<std::string> seen;
  for (const auto& [name, value] : fields) {
    // Without this check the later of two "to" fields would silently replace the first.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return Refused("the field \"" + name + "\" is given twice");
    }
    seen.push_back(name);
    // A form's bytes that are not UTF-8 are taken as Windows-1252, as add takes its arguments.
    if (!SetField(submission, name, AsUtf8(value))) {
      return Refused("unknown field \"" + name + "\" (known: " + Known() + ")");
    }
  }
  return Checked(std::move(submission));
}

std::string CreatedBody(const queue::TSubmitted& submitted) {
  const json body = {{"id", submitted.Id}, {"warnings", submitted.Warnings}};
  // dump throws on bytes that are not UTF-8 unless told to replace them, and a reason can quote
  // what the client sent.
  return body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string ErrorBody(const std::string& reason) {
  const json body = {{"error", reason}};
  return body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace gateway
