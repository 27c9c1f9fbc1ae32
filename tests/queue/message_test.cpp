/*
 * Checks, on plain strings, how a message file is read, refused and written back, and how a
 * finished call is judged. ParseMessage yields either a message or a reason, so the tests look at
 * the one before the other; FormatMessage turns a message back into file bytes. The last test
 * gives JudgeCall what a call left behind, its result lines, trace, error output and exit status,
 * and compares the verdict and cause. Refusals and causes are compared as whole strings, so a
 * change of wording in the queue must be made here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "queue/message.h"
#include "queue/outcome.h"
#include "queue/spool.h"

namespace {

using queue::ParseMessage;

TEST(MessageFile, ReadsHeadersAndText) {
  // Mixes CR LF and LF line ends, a lower-case header name and blanks around a value. Lookup
  // ignores case, while the formatted copy below keeps each name as written, trims the value and
  // ends its lines with LF.
  const auto parsed = ParseMessage("To: 0612345678\r\nX-Source: nagios\nqueued:  soon \n\nBonjour \xC3\xA0 tous\n");
  ASSERT_TRUE(parsed.Message) << parsed.Reason;
  EXPECT_EQ(parsed.Message->Recipient(), "0612345678");
  EXPECT_EQ(parsed.Message->Header("X-SOURCE"), "nagios");
  EXPECT_EQ(parsed.Message->Header("Queued"), "soon");
  EXPECT_EQ(parsed.Message->Text, "Bonjour \xC3\xA0 tous\n");
  EXPECT_EQ(queue::FormatMessage(*parsed.Message),
            "To: 0612345678\nX-Source: nagios\nqueued: soon\n\nBonjour \xC3\xA0 tous\n");
}

TEST(MessageFile, RefusesWhatCannotBeSent) {
  // 3 bytes of "X: " and 1000 letters make 1003, just over the limit of 1000 bytes.
  const std::string long_line = "X: " + std::string(1000, 'a') + "\n";
  std::string many_headers;
  // 65 lines is one more than the 64 allowed, even before the "To:" line is added.
  for (int i = 0; i < 65; ++i) many_headers += "X: y\n";
  // The large case has 16 bytes of headers before 65536 of text, so it is the file's whole size
  // that passes 64 KiB.
  const struct {
    std::string bytes, reason;
  } cases[] = {
      {"", "no empty line after the headers"},
      {"To: 0612345678\nhello", "no empty line after the headers"},
      {"Subject: x\n\nhello", "no \"To:\" header"},
      {"To: 0612345678\nto: 0712345678\n\nhello", "more than one \"To:\" header"},
      {"To: 0812345678\n\nhello", "the recipient is neither ten characters beginning 06 or 07 nor a number beginning 00"},
      {"To: 00\x01" "3361\n\nhello", "a header value holds a control character or is not UTF-8"},
      {"To: 0612345678\n\n\xE9t\xE9", "the text is not UTF-8"},
      {"To: 0612345678\n\n \r\n\t", "the text is empty"},
      {"To 0612345678\n\nhello", "a header line is not \"Name: value\""},
      {"T o: 0612345678\n\nhello", "a header line is not \"Name: value\""},
      {long_line + "To: 0612345678\n\nx", "a header line is longer than 1000 bytes"},
      {many_headers + "To: 0612345678\n\nx", "more than 64 header lines"},
      {"To: 0612345678\n\n" + std::string(64 * 1024, 'a'), "the file is larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseMessage(c.bytes);
    EXPECT_FALSE(parsed.Message) << c.bytes.substr(0, 40);
    EXPECT_EQ(parsed.Reason, c.reason) << c.bytes.substr(0, 40);
  }
}

// "00" passes because a number beginning 00 has no minimum length here, and "06ABCDEFGH" because
// the ten characters need not be digits. "061234567" has nine.
TEST(MessageFile, RecipientRuleIsTheProgramsOwn) {
  const struct {
    std::string recipient;
    bool accepted;
  } cases[] = {{"0612345678", true}, {"0712345678", true},  {"0033612345678", true}, {"00", true},
               {"06ABCDEFGH", true}, {"0812345678", false}, {"061234567", false},    {"+33612345678", false},
               {"0612345678\x7F", false}};
  for (const auto& c : cases) EXPECT_EQ(queue::RecipientRefusal(c.recipient).empty(), c.accepted) << c.recipient;
}

TEST(MessageFile, JoinsWordsAsTheProgramDoes) {
  // The empty word adds no space of its own. The blank before "tous" stays after the joining
  // space, which gives two, and the one at the end is trimmed.
  EXPECT_EQ(queue::JoinWords({"Bonjour", "", "\xC3\xA0", " tous "}), "Bonjour \xC3\xA0  tous");
  EXPECT_EQ(queue::JoinWords({"  ", "\t"}), "");
}

TEST(MessageFile, HeadersAreReplacedNotRepeated) {
  queue::TMessage message;
  message.Headers = {{"To", "0612345678"}, {"attempts", "1"}, {"X", "y"}, {"Attempts", "2"}};
  // The new value takes the place and the spelling of the first match, "attempts", and the later
  // "Attempts" goes.
  message.SetHeader("Attempts", "3");
  message.RemoveHeader("x");
  EXPECT_EQ(queue::FormatMessage(message), "To: 0612345678\nattempts: 3\n\n");
}

TEST(IsoTime, ReadsBackWhatItWrites) {
  EXPECT_EQ(queue::ParseIsoTime(queue::IsoTime(1700000000)), 1700000000);
  EXPECT_EQ(queue::ParseIsoTime("2023-11-14T22:13:20Z"), 1700000000);
  // 23:13:20 at +01:00 is 22:13:20 UTC, so the offset has to be subtracted to reach the same
  // second.
  EXPECT_EQ(queue::ParseIsoTime("2023-11-14T23:13:20+01:00"), 1700000000);
  EXPECT_FALSE(queue::ParseIsoTime("2023-11-14 23:13:20"));
}

// The trace as the program writes it: each notification, CR LF, then CR LF.
std::string Trace(std::initializer_list<std::string> lines) {
  // The last empty line marks a complete trace: Trace({}) is a lone CR LF, while open_failed cut
  // at 30 bytes ends inside "Ouverture" and counts as no trace.
  std::string trace;
  for (const auto& line : lines) trace += line + "\r\n";
  return trace + "\r\n";
}

TEST(CallOutcome, FollowsTheResultFilesAndTheTrace) {
  using queue::TVerdict;
  // Result lines and traces are Windows-1252 bytes (\xE9), but the causes and the result expected
  // below are UTF-8 (\xC3\xA9).
  const std::string sent_line = "24/12/2026 - 16:03:58 - Le message a \xE9t\xE9 envoy\xE9 au 0612345678\r\n";
  const std::string failed_line = "24/12/2026 - 16:03:58 - Le message n'a pas pu \xEAtre envoy\xE9 au 0612345678\r\n";
  const std::string open_failed = Trace({"Connexion chez NORVALE", "Ouverture du port ...",
                                         "ERREUR: Impossible d'ouvrir le port de communication"});
  // Once the first-part notification is in the trace, a failure is unknown and not retried, as a
  // second call could send the text twice.
  const std::string part_failed = Trace({"Envoi du num\xE9ro...", "Num\xE9ro envoy\xE9", queue::kFirstPartNotification,
                                         "ERREUR: Impossible d'envoyer le d\xE9" "but du message"});
  const struct {
    const char* name;
    queue::TCallFiles files;
    TVerdict verdict;
    std::string cause;
  } cases[] = {
      {"success file", {sent_line, std::nullopt, Trace({}), "", 0}, TVerdict::vSent, ""},
      {"failed before the first part", {std::nullopt, failed_line, open_failed, "device busy\n", 1},
       TVerdict::vRetry, "ERREUR: Impossible d'ouvrir le port de communication; device busy"},
      {"failed after the first part", {std::nullopt, failed_line, part_failed, "", 1}, TVerdict::vUnknown,
       "ERREUR: Impossible d'envoyer le d\xC3\xA9" "but du message"},
      {"missing recipient", {std::nullopt, failed_line, Trace({queue::kNoRecipientNotification}), "", 1},
       TVerdict::vFailed, "ERREUR: Vous n'avez pas indiqu\xC3\xA9 de destinataire"},
      {"failure without a trace", {std::nullopt, failed_line, std::nullopt, "", 1}, TVerdict::vUnknown,
       "the call left no trace"},
      {"trace cut short", {std::nullopt, failed_line, open_failed.substr(0, 30), "", 1}, TVerdict::vUnknown,
       "the call left no trace"},
      {"killed before writing anything", {std::nullopt, std::nullopt, std::nullopt, "", std::nullopt},
       TVerdict::vUnknown, "the call ended without a result"},
      {"stopped after its trace, before its result", {std::nullopt, std::nullopt, open_failed, "", std::nullopt},
       TVerdict::vRetry, "ERREUR: Impossible d'ouvrir le port de communication"},
      {"command line refused", {std::nullopt, std::nullopt, std::nullopt, "", 2}, TVerdict::vFailed,
       "the program refused the command line"},
      {"program not started", {std::nullopt, std::nullopt, std::nullopt, "", 127}, TVerdict::vRetry,
       "the program could not be started"},
  };
  for (const auto& c : cases) {
    // The exit status decides where neither result nor trace exists: 2 is a final failure, 127 is
    // worth a retry, and no status at all leaves the outcome unknown.
    const auto outcome = queue::JudgeCall(c.files);
    EXPECT_EQ(outcome.Verdict, c.verdict) << c.name;
    EXPECT_EQ(outcome.Cause, c.cause) << c.name;
  }
  EXPECT_EQ(queue::JudgeCall(cases[0].files).Result,
            "24/12/2026 - 16:03:58 - Le message a \xC3\xA9t\xC3\xA9 envoy\xC3\xA9 au 0612345678");
}

}  // namespace
