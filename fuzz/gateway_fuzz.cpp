// The gateway's request-to-message path on any body: a JSON message, a form's
// fields, Alertmanager's webhook payload. Whatever the body, it is a message
// or a reason, never both; the answers are JSON; a message the queue takes
// reads back from the spool as a message; a notification's text fits one SMS.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "gateway/alertmanager.h"
#include "gateway/requests.h"
#include "platform/system/text.h"
#include "queue/message.h"
#include "queue/spool.h"

namespace {

// A spool of the run's own, emptied after each message and removed at exit
// (kept alive until then: static objects are destroyed before atexit handlers
// registered during their construction run).
const queue::TSpool& Spool() {
  static const queue::TSpool* spool = [] {
    char folder[] = "/tmp/ostrel-gateway-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(folder) != nullptr);
    const auto* made = new queue::TSpool{folder};
    FUZZ_CHECK(queue::MakeFolders(*made).empty());
    std::atexit([] {
      std::error_code ignored;  // a folder left in /tmp fails nothing
      std::filesystem::remove_all(Spool().Root, ignored);
    });
    return made;
  }();
  return *spool;
}

bool IsJsonWith(const std::string& text, const char* key) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  return !parsed.is_discarded() && parsed.contains(key);
}

// "name=value&name=value" as fields, undecoded: the server's decoder has
// already taken the percent signs off.
gateway::TFormFields Fields(std::string_view body) {
  gateway::TFormFields fields;
  while (!body.empty()) {
    const std::string_view field = body.substr(0, body.find('&'));
    body.remove_prefix(std::min(body.size(), field.size() + 1));
    const size_t equals = field.find('=');
    fields.emplace_back(std::string(field.substr(0, equals)),
                        equals == std::string_view::npos ? "" : std::string(field.substr(equals + 1)));
  }
  return fields;
}

void CheckMessage(const gateway::TRequestedMessage& requested) {
  FUZZ_CHECK(requested.Submission.has_value() == requested.Error.empty());
  if (!requested.Submission) {
    FUZZ_CHECK(IsJsonWith(gateway::ErrorBody(requested.Error), "error"));
    return;
  }
  const queue::TSubmitted submitted = queue::Submit(Spool(), *requested.Submission);
  FUZZ_CHECK(submitted.SpoolError.empty());
  FUZZ_CHECK(submitted.Id.empty() != submitted.Refusal.empty());
  if (submitted.Id.empty()) return;
  FUZZ_CHECK(IsJsonWith(gateway::CreatedBody(submitted), "id"));
  const queue::TEntry entry = queue::ReadEntry(Spool().Outgoing(), submitted.Id);
  FUZZ_CHECK(entry.Bytes.has_value());
  const queue::TParsed parsed = queue::ParseMessage(*entry.Bytes);
  FUZZ_CHECK(parsed.Message.has_value());
  FUZZ_CHECK(ValidUtf8(parsed.Message->Text));
  ::unlink((Spool().Outgoing() + "/" + submitted.Id).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > gateway::kMaxBody) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckMessage(gateway::MessageFromJson(body));
      break;
    case 1:
      CheckMessage(gateway::MessageFromForm(Fields(body)));
      break;
    default: {
      const gateway::TParsedNotification parsed = gateway::ParseNotification(body, gateway::TRoute{});
      FUZZ_CHECK(parsed.Notification.has_value() == parsed.Error.empty());
      if (!parsed.Notification) break;
      const std::string& text = parsed.Notification->Text;
      FUZZ_CHECK(ValidUtf8(text));
      FUZZ_CHECK(gateway::FitText(text, gateway::kAlertTextLength) == text);
      FUZZ_CHECK(!parsed.Notification->Identity.empty());
      FUZZ_CHECK(parsed.Notification->Priority == "high" || parsed.Notification->Priority == "normal");
    }
  }
  return 0;
}
