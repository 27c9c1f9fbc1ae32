/*
 * Checks how message files are read, written and refused, and how the end of a call is judged,
 * with no spool, worker or modem. ParseMessage gives back either a message or a reason, and
 * FormatMessage turns a message into bytes again. ParseReport reads what a call reported; the
 * result goes into a TCallEnd with the exit status and the error output, and JudgeCall draws the
 * verdict, cause and warnings from the three. Most rules are tables run by one loop, which prints
 * the name, size or first bytes of the case that failed. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "queue/message.h"
#include "queue/outcome.h"
#include "queue/spool.h"

namespace {

using queue::ParseMessage;

TEST(MessageFile, ReadsHeadersAndText) {
  // The input mixes CRLF and LF ends, and "soon" has two spaces before it and one after. The
  // lookups below use other cases than the file does, so header names have to match whatever their
  // case.
  const auto parsed = ParseMessage("To: 0612345678\r\nX-Source: nagios\nqueued:  soon \n\nBonjour \xC3\xA0 tous\n");
  ASSERT_TRUE(parsed.Message) << parsed.Reason;
  EXPECT_EQ(parsed.Message->Recipient(), "0612345678");
  EXPECT_EQ(parsed.Message->Header("X-SOURCE"), "nagios");
  EXPECT_EQ(parsed.Message->Header("Queued"), "soon");
  EXPECT_EQ(parsed.Message->Text, "Bonjour \xC3\xA0 tous\n");
  // Formatting does not give the input back byte for byte: line ends become LF and the spaces
  // round a value become one after the colon, while the order and spelling of the names ("queued")
  // stay.
  EXPECT_EQ(queue::FormatMessage(*parsed.Message),
            "To: 0612345678\nX-Source: nagios\nqueued: soon\n\nBonjour \xC3\xA0 tous\n");
}

TEST(MessageFile, RefusesWhatCannotBeSent) {
  // 1003 bytes without the line end: "X: " and a thousand letters.
  const std::string long_line = "X: " + std::string(1000, 'a') + "\n";
  std::string many_headers;
  for (int i = 0; i < 65; ++i) many_headers += "X: y\n";
  // In the row with \x01 the literal is split in two, because a hex escape would otherwise take
  // the digits 3361 as part of itself. The last row is 16 bytes of header and empty line plus
  // 65536 of text, so the limit is on the file and not on the text alone.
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
    // Cut to 40 bytes, since some cases run to 64 KiB and would flood the output.
    EXPECT_FALSE(parsed.Message) << c.bytes.substr(0, 40);
    EXPECT_EQ(parsed.Reason, c.reason) << c.bytes.substr(0, 40);
  }
}

// Each limit at its edge, on both sides: the line without its end, the header
// lines with "To:" among them, the whole file.
TEST(MessageFile, LimitsHoldAtTheirEdges) {
  // The size leaves out the line end: header_line(1000) is 3 bytes of "X: " and 997 letters, then
  // the newline. A size below 3 would wrap round, as it is unsigned.
  const auto header_line = [](size_t bytes) { return "X: " + std::string(bytes - 3, 'a') + "\n"; };
  // "To:" is counted, hence the loop from 1: headers(64) is "To:" and 63 other lines. The empty
  // line that ends the headers is left to the caller.
  const auto headers = [](size_t count) {
    std::string lines = "To: 0612345678\n";
    for (size_t i = 1; i < count; ++i) lines += "X: y\n";
    return lines;
  };
  // The start takes 16 bytes, so file(65536) carries 65520 letters; a size below 16 would wrap
  // round.
  const auto file = [](size_t bytes) {
    const std::string start = "To: 0612345678\n\n";
    return start + std::string(bytes - start.size(), 'a');
  };
  // The row with insert() puts a CR at index 1000, just before the LF, and shows that a CR is not
  // counted in the 1000 bytes. The row with the headers of a filing has 64 + 7 = 71 lines and is
  // still taken: a message filled to the limit must stay readable after a failed call.
  const struct {
    std::string bytes;
    std::string reason;  // "" when taken
  } cases[] = {
      {header_line(1000) + "To: 0612345678\n\nx", ""},
      {header_line(1001) + "To: 0612345678\n\nx", "a header line is longer than 1000 bytes"},
      {header_line(1000).insert(1000, "\r") + "To: 0612345678\n\nx", ""},
      {headers(64) + "\nx", ""},
      {headers(65) + "\nx", "more than 64 header lines"},
      // Queued again for a retry, with the headers of its filing.
      {headers(64) + "Modem: /dev/ttyUSB0\nAttempts: 1\nResult: r\nWarning: w\nWarning: v\n"
                     "Retry-After: 2027-01-01T00:01:00Z\nCause: c\n\nx", ""},
      {file(65536), ""},
      {file(65537), "the file is larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseMessage(c.bytes);
    EXPECT_EQ(parsed.Reason, c.reason) << c.bytes.size() << " bytes";
    // A message is there exactly when the reason is empty; neither may come with the other.
    EXPECT_EQ(parsed.Message.has_value(), c.reason.empty()) << c.bytes.size() << " bytes";
  }
}

TEST(MessageFile, RecipientRuleIsTheProgramsOwn) {
  // After 06 or 07 the length must be ten, but letters pass. A number beginning 00 has no least
  // length here, so "00" alone passes. The last row is refused for its eleventh character, a DEL.
  const struct {
    std::string recipient;
    bool accepted;
  } cases[] = {{"0612345678", true}, {"0712345678", true},  {"0033612345678", true}, {"00", true},
               {"06ABCDEFGH", true}, {"0812345678", false}, {"061234567", false},    {"+33612345678", false},
               {"0612345678\x7F", false}};
  for (const auto& c : cases) EXPECT_EQ(queue::RecipientRefusal(c.recipient).empty(), c.accepted) << c.recipient;
}

TEST(MessageFile, JoinsWordsAsTheProgramDoes) {
  // The empty word adds no space of its own, so one space stands between the first word and the
  // third. The space inside " tous " is kept in front, giving two, and is trimmed at the end of
  // the whole.
  EXPECT_EQ(queue::JoinWords({"Bonjour", "", "\xC3\xA0", " tous "}), "Bonjour \xC3\xA0  tous");
  EXPECT_EQ(queue::JoinWords({"  ", "\t"}), "");
}

TEST(MessageFile, HeadersAreReplacedNotRepeated) {
  queue::TMessage message;
  // "attempts" and "Attempts" count as the same header. Setting it changes the first in place,
  // under its old spelling, and drops the later one, so no reader can find two values.
  message.Headers = {{"To", "0612345678"}, {"attempts", "1"}, {"X", "y"}, {"Attempts", "2"}};
  message.SetHeader("Attempts", "3");
  message.RemoveHeader("x");
  EXPECT_EQ(queue::FormatMessage(message), "To: 0612345678\nattempts: 3\n\n");
}

TEST(IsoTime, ReadsBackWhatItWrites) {
  EXPECT_EQ(queue::ParseIsoTime(queue::IsoTime(1700000000)), 1700000000);
  // The same instant is written as 22:13:20 in UTC and as 23:13:20 one hour ahead of it. The last
  // form, with a space for the T and no zone, is refused.
  EXPECT_EQ(queue::ParseIsoTime("2023-11-14T22:13:20Z"), 1700000000);
  EXPECT_EQ(queue::ParseIsoTime("2023-11-14T23:13:20+01:00"), 1700000000);
  EXPECT_FALSE(queue::ParseIsoTime("2023-11-14 23:13:20"));
}

TEST(CallOutcome, FollowsTheReportAndTheExitStatusAlone) {
  using queue::TVerdict;
  const std::string sent = "OUTCOME=sent\nSTEP=done\nRESULT=24/12/2026 - 16:03:58 - Le message a \xC3\xA9t\xC3\xA9 envoy\xC3\xA9\n"
                           "WARNING=the message has 179 characters: only the first 160 are sent\n"
                           "WARNING=\xE2\x82\xAC is sent as \".\"\n";
  const std::string not_sent = "OUTCOME=not-sent\nSTEP=dial\nRESULT=r\nCAUSE=the modem answered BUSY\nCAUSE=second\n";
  const std::string unknown = "OUTCOME=unknown\r\nSTEP=part1\r\nCAUSE=no answer after the first part\r\n";
  const std::string refused = "OUTCOME=refused\nSTEP=recipient\n";
  // Where the report names a known outcome, that outcome decides, unless the exit status
  // contradicts it: "not-sent" with exit 0 gives vUnknown, as neither can be relied on. Without a
  // usable report the exit status decides alone.
  const struct {
    const char* name;
    std::optional<std::string> report;
    // Empty when no exit status is known, as after a signal or when the call outlived its worker.
    // That differs from 0, which without a report still means sent.
    std::optional<int> exit_code;
    TVerdict verdict;
    std::string cause;
    std::vector<std::string> warnings;
  } cases[] = {
      {"sent", sent, 0, TVerdict::vSent, "",
       {"the message has 179 characters: only the first 160 are sent", "\xE2\x82\xAC is sent as \".\""}},
      {"not sent", not_sent, 1, TVerdict::vRetry, "the modem answered BUSY; second", {}},
      {"unknown", unknown, 3, TVerdict::vUnknown, "no answer after the first part", {}},
      {"refused, its step named", refused, 2, TVerdict::vFailed, "refused at step recipient", {}},
      {"report of a call that outlived its worker", not_sent, std::nullopt, TVerdict::vRetry,
       "the modem answered BUSY; second", {}},
      {"report and exit status disagree", not_sent, 0, TVerdict::vUnknown,
       "the report says not-sent but the exit status is 0; the modem answered BUSY; second", {}},
      {"exit 0 without a report", std::nullopt, 0, TVerdict::vSent, "", {"the call left no report"}},
      {"exit 1 without a report", std::nullopt, 1, TVerdict::vRetry, "the call left no report; device busy", {}},
      {"exit 2 without a report", std::nullopt, 2, TVerdict::vFailed, "the call left no report; device busy", {}},
      {"exit 3 without a report", std::nullopt, 3, TVerdict::vUnknown, "the call left no report; device busy", {}},
      {"program not started", std::nullopt, 127, TVerdict::vRetry, "the program could not be started; device busy", {}},
      {"killed by a signal", std::nullopt, std::nullopt, TVerdict::vUnknown,
       "the call ended without a report; device busy", {}},
      {"a report without an outcome", "STEP=dial\nCAUSE=x\n", 1, TVerdict::vRetry,
       "the call left no report; device busy", {}},
      {"an outcome it does not know", "OUTCOME=maybe\n", std::nullopt, TVerdict::vUnknown,
       "the call ended without a report; device busy", {}},
  };
  for (const auto& c : cases) {
    queue::TCallEnd end;
    // Left empty when there is no report file, which is judged the same as a report without a
    // known OUTCOME line.
    if (c.report) end.Report = queue::ParseReport(*c.report);
    end.ExitCode = c.exit_code;
    // Given in each case, but it shows up in the cause only where the report is of no use and the
    // message was not sent. Its line end is dropped.
    end.StandardError = "device busy\n";
    const auto outcome = queue::JudgeCall(end);
    EXPECT_EQ(outcome.Verdict, c.verdict) << c.name;
    EXPECT_EQ(outcome.Cause, c.cause) << c.name;
    EXPECT_EQ(outcome.Warnings, c.warnings) << c.name;
  }
  queue::TCallEnd end{queue::ParseReport(sent), 0, ""};
  // The table has no column for the result line, so it is checked here once, with its accents
  // unchanged.
  EXPECT_EQ(queue::JudgeCall(end).Result, "24/12/2026 - 16:03:58 - Le message a \xC3\xA9t\xC3\xA9 envoy\xC3\xA9");
}

TEST(CallOutcome, ReportValuesAreEscapedAndBounded) {
  // An escape character and a byte that is not UTF-8 must come out as visible text, or the value
  // would act on the terminal that shows it and make the filed message unreadable.
  const auto report = queue::ParseReport("OUTCOME=not-sent\nCAUSE=bad\x1b[2J\xFF\n");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Causes, std::vector<std::string>{"bad\\x1B[2J\\xFF"});
  // 13 bytes of a good first line and 65536 more: the whole report is refused, and the OUTCOME it
  // begins with is not used.
  EXPECT_FALSE(queue::ParseReport("OUTCOME=sent\n" + std::string(64 * 1024, 'x')));
  EXPECT_EQ(queue::HeaderValue(std::string(2000, 'a')), std::string(queue::kMaxHeaderValue, 'a'));
  // Cut at a character's end, never inside one.
  std::string euros = "a";
  // One byte and 400 characters of three bytes make 1201. What is kept is 1 + 3 * 299 = 898 bytes,
  // as one more character would make 901 and pass the limit.
  for (int i = 0; i < 400; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(queue::HeaderValue(euros), euros.substr(0, 1 + 3 * 299));
}

}  // namespace
