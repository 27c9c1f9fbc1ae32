// Whole calls of the built program through the virtual modem.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/call_harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::Call;
using e2e::kEnvoi;

// Already in national form, so it reaches the server, the trace and the result file unchanged; a
// number beginning 00 is rewritten for the first two.
const std::string kRecipient = "0612345678";
// The dial command without a prefix; a configured prefix goes between ATDT and the number.
const std::string kDialCommand = "ATDT" + e2e::kPremium + "\r";
// Sent at the start of every call, before any INIT command and before dialling. X4 lets the modem
// tell BUSY and NO DIALTONE apart, and &D2 makes it hang up when DTR drops.
const std::string kModemSetUp = "ATZ\rATE0Q0X4&C1&D2\r";

std::vector<std::string> Tail(const std::vector<std::string>& lines, size_t count) {
  // The count is clamped to the size, so a trace of 2 lines asked for 3 gives those 2 and a failed
  // comparison, not an iterator before the beginning.
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(count, lines.size())), lines.end()};
}

TEST(Call, DeliversTheMessageEndToEnd) {
  Call call;
  // The arguments are UTF-8 words, which the program joins with single spaces.
  const auto result = call.Send({kRecipient, "No\xC3\xABl", "\xC3\xA0", "Paris"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient));
  // The message fits the first field, so the second is empty and two kEnvoi end the exchange. The
  // accent code \x19\x41 precedes its letter, while the diaeresis is dropped. The literal is
  // broken after \x41 because the following "a" is a hexadecimal digit and would be read as part
  // of the escape.
  EXPECT_EQ(call.Received(), kModemSetUp + kDialCommand + "SMS2" + kEnvoi + kRecipient + kEnvoi +
                                 "Noel \x19\x41" "a Paris" + kEnvoi + kEnvoi);
  const std::string ok = e2e::ReadFileBytes(call.Ok());
  // The first 21 characters are the date and time (10 + 3 + 8), which change with each run; the
  // rest is Windows-1252, so \xE9 is one byte.
  EXPECT_EQ(ok.substr(21), " - Le message a \xE9t\xE9 envoy\xE9 au 0612345678\r\n");
  EXPECT_FALSE(std::filesystem::exists(call.Failed()));
  EXPECT_TRUE(call.HungUp());
  // The line is held until 15 s after the server's first prompt.
  EXPECT_GT(result.elapsed, 16s);
}

// The line is held until 15 s after the 500 ms pause that follows the server's
// "Id?" prompt, however long the steps after it take: with each of the server's
// four later prompts 1.5 s late they take over 8 s, which a hold timed from
// their end would add. "Id?" comes 4 s after CONNECT, which a hold timed from
// CONNECT would take away.
TEST(Call, HoldsTheLineFifteenSecondsFromTheServersFirstPrompt) {
  Call call({"--answer-delay", "1500", "--id-delay", "4000"});
  const auto result = call.Send({kRecipient, "Bonjour"});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient));
  ASSERT_TRUE(call.HungUp());
  const auto connect = e2e::LogTime(call.ModemLog(), "RESULT CONNECT");
  const auto prompt = e2e::LogTime(call.ModemLog(), "PROMPT Id?");
  const auto hangup = e2e::LogTime(call.ModemLog(), "HANGUP");
  // The three times are optional and are dereferenced below, so a missing log entry must end the
  // test here.
  ASSERT_TRUE(connect && prompt && hangup);
  // Proves that the delay took effect: a hold of 15.5 s timed from CONNECT would then end about
  // 11.5 s after the prompt, well under the lower bound below.
  ASSERT_GE(*prompt - *connect, 4s);
  // Less 10 ms: the program reads its millisecond counter twice, and may read
  // the prompt a moment before the modem stamps its writing.
  EXPECT_GT(*hangup - *prompt, 15500ms - 10ms);
  // The modem's log has a clock of its own: the stalls of the whole run are left out.
  EXPECT_LT(*hangup - *prompt - result.stalled, 20s);
}

TEST(Call, LongMessageGoesInTwoFieldsAndInternationalRecipientAsPlusForm) {
  Call call;
  const std::string words(100, 'a');
  // The leading 00 becomes "+" on the line and in the trace: 0033612345678 goes out as
  // +33612345678.
  const auto result = call.Send({"0033612345678", words});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace("+33612345678"));
  EXPECT_EQ(call.Received(), kModemSetUp + kDialCommand + "SMS2" + kEnvoi + "+33612345678" +
                                 kEnvoi + std::string(50, 'a') + kEnvoi + std::string(50, 'a') +
                                 kEnvoi);
  // The result file keeps the number as it was typed, not the form sent to the server.
  EXPECT_NE(e2e::ReadFileBytes(call.Ok()).find("envoy\xE9 au 0033612345678\r\n"), std::string::npos);
}

TEST(Call, LettersThatWindows1252LacksReachTheServerAsTheirNearestLetters) {
  Call call;
  call.Send({kRecipient, "Ćao", "ő", "😀"});
  // A character with no near letter gives a single "?", however many bytes it takes in UTF-8.
  EXPECT_EQ(call.Received(), kModemSetUp + kDialCommand + "SMS2" + kEnvoi + kRecipient + kEnvoi +
                                 "Cao o ?" + kEnvoi + kEnvoi);
}

// As some systems and clipboards hand it over: each accent a character of its own.
TEST(Call, DecomposedLettersReachTheServerAsTheComposedOnes) {
  Call call;
  call.Send({kRecipient, "cafe\xCC\x81", "No\x65\xCC\x88l", "a\xCC\x80"});
  // The combining mark follows its letter in the input, but the accent code goes before it on the
  // line: e then U+0301 becomes \x19\x42 then e. The letters after the codes are written as
  // escapes because a plain "e" or "a" would extend the one before.
  EXPECT_EQ(call.Received(), kModemSetUp + kDialCommand + "SMS2" + kEnvoi + kRecipient + kEnvoi +
                                 "caf\x19\x42\x65 Noel \x19\x41\x61" + kEnvoi + kEnvoi);
}

struct DialCase {
  // The value given to --fail, which also makes the test's name, so it must differ from case to
  // case.
  const char* modem_option;
  // The error line of the trace, in Windows-1252 like the trace itself.
  const char* failure;
};

class DialFailure : public testing::TestWithParam<DialCase> {};

TEST_P(DialFailure, ReportsTheModemsAnswer) {
  Call call({"--fail", GetParam().modem_option});
  call.Send({kRecipient, "Bonjour"});
  // The whole trace is compared, so a step wrongly tried after the failed dialling would show as
  // an extra line.
  auto expected = e2e::TraceUntilDial();
  expected.insert(expected.end(), {GetParam().failure, "Le port de communication est ferm\xE9", ""});
  EXPECT_EQ(call.Trace(), expected);
  EXPECT_NE(e2e::ReadFileBytes(call.Failed()).find("n'a pas pu \xEAtre envoy\xE9 au 0612345678"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(call.Ok()));
  EXPECT_TRUE(call.HungUp());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DialFailure,
    testing::Values(DialCase{"dial-busy", "ERREUR: Num\xE9ro de t\xE9l\xE9phone occup\xE9"},
                    DialCase{"dial-nodialtone", "ERREUR: Pas de tonalit\xE9"},
                    DialCase{"dial-nocarrier", "ERREUR: Pas de porteuse"},
                    DialCase{"dial-error", "ERREUR: Probl\xE8me inconnu"},
                    DialCase{"dial-voice", "ERREUR: R\xE9ponse vocale"},
                    DialCase{"dial-silent", "ERREUR: Connexion impossible"}),
    [](const testing::TestParamInfo<DialCase>& info) {
      // Test names may hold only letters, digits and underscores: dial-busy becomes dial_busy.
      std::string name = info.param.modem_option;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST(Call, SilentModemFailsTheReset) {
  Call call({"--silent"});
  call.Send({kRecipient, "Bonjour"});
  EXPECT_EQ(Tail(call.Trace(), 3),
            (std::vector<std::string>{"ERREUR: Impossible de r\xE9initialiser le modem",
                                      "Le port de communication est ferm\xE9", ""}));
  EXPECT_TRUE(std::filesystem::exists(call.Failed()));
  EXPECT_TRUE(call.HungUp());
}

TEST(Call, ServerThatStopsAnsweringAtTheFirstPart) {
  Call call({"--fail", "part1"});
  call.Send({kRecipient, "Bonjour"});
  // The literals are broken after \xE9 because the "b" of "but" is a hexadecimal digit and would
  // join the escape.
  EXPECT_EQ(Tail(call.Trace(), 4),
            (std::vector<std::string>{"Envoi du d\xE9" "but du message...",
                                      "ERREUR: Impossible d'envoyer le d\xE9" "but du message",
                                      "Le port de communication est ferm\xE9", ""}));
  EXPECT_TRUE(std::filesystem::exists(call.Failed()));
  EXPECT_TRUE(call.HungUp());
}

TEST(Call, ModemCommandAndDialPrefix) {
  // AT is put before a command that lacks it; one that has it, in either case, is sent as written,
  // without being capitalised.
  const struct {
    std::string init, sent;
  } cases[] = {{"&K3", "AT&K3\r"}, {"at&k3", "at&k3\r"}, {"Z", "ATZ\r"}};
  for (const auto& c : cases) {
    // A busy line ends the call at dialling, so what the modem received stops at the dial command
    // and no case waits for the final hold.
    Call call({"--fail", "dial-busy"});
    call.Settings = {{"INIT", c.init}, {"Prefixe", "0,"}};
    call.Send({kRecipient, "Bonjour"});
    EXPECT_EQ(call.Received(), kModemSetUp + c.sent + "ATDT0," + e2e::kPremium + "\r");
    const auto trace = call.Trace();
    // Guards the indexes 7 and 8 read below.
    ASSERT_GE(trace.size(), 9u);
    EXPECT_EQ(trace[7], "Configuration du modem...");
    EXPECT_EQ(trace[8], "Le modem est configur\xE9");
  }
}

TEST(Call, ClosingDuringAStepFailsAndReleasesTheLine) {
  Call call({"--fail", "sync"});
  e2e::RunOptions options;
  options.signal_after_ms = 9000;  // the server never prompts: the program waits 20 s for it
  const auto result = call.Send({kRecipient, "Bonjour"}, options);
  // Failure alone does not change the exit code; that takes OSTREL_EXIT_STATUS=1.
  EXPECT_EQ(result.exit_code, 0);
  // Waiting for the prompt would by itself last 20 s, so a shorter run shows that the signal cut
  // the wait.
  EXPECT_LT(result.elapsed - result.stalled, 20s);
  EXPECT_EQ(Tail(call.Trace(), 3),
            (std::vector<std::string>{"ERREUR: Synchronisation impossible",
                                      "Le port de communication est ferm\xE9", ""}));
  EXPECT_NE(e2e::ReadFileBytes(call.Failed()).find("n'a pas pu"), std::string::npos);
  EXPECT_TRUE(call.HungUp());
}

TEST(Call, ClosingDuringTheFinalWaitStillSucceeds) {
  Call call;
  e2e::RunOptions options;
  // Late enough for the message to have gone and early enough to fall within the hold: an
  // undisturbed call lasts over 16 s, hence the upper bound below.
  options.signal_after_ms = 13000;
  const auto result = call.Send({kRecipient, "Bonjour"}, options);
  EXPECT_LT(result.elapsed - result.stalled, 16s);
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient));
  EXPECT_TRUE(std::filesystem::exists(call.Ok()));
  EXPECT_TRUE(call.HungUp());
}

class LineFault : public testing::TestWithParam<const char*> {};

TEST_P(LineFault, ExpectedTextsStillArrive) {
  Call call({GetParam()});
  call.Send({kRecipient, "Bonjour"});
  EXPECT_EQ(call.Trace(), e2e::SuccessTrace(kRecipient));
  EXPECT_TRUE(call.HungUp());
}

INSTANTIATE_TEST_SUITE_P(Noise, LineFault,
                         testing::Values("--garbage", "--split", "--flood", "--control-codes",
                                         "--id-with-connect"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Skips the leading "--", which every option listed must therefore
                           // have: --control-codes becomes control_codes.
                           std::string name = info.param + 2;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Call, DeviceThatDisappearsMidCallFails) {
  Call call({"--vanish-at", "recipient"});
  const auto result = call.Send({kRecipient, "Bonjour"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_LT(result.elapsed - result.stalled, 60s);
  const auto trace = call.Trace();
  // Without three lines the unsigned subtraction below would wrap round.
  ASSERT_GE(trace.size(), 3u);
  // Searching back from position 0 can match only at the start, so this checks the prefix and
  // leaves open which error is reported.
  EXPECT_EQ(trace[trace.size() - 3].rfind("ERREUR: ", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(call.Failed()));
}

TEST(Call, PortThatCannotBeOpened) {
  Call call;
  call.Settings = {{"Port", ""}};  // present, but empty
  const auto result = call.Send({kRecipient, "Bonjour"});
  EXPECT_EQ(result.exit_code, 0);
  // The port was never opened, so no line about closing it comes between the error and the final
  // empty one.
  EXPECT_EQ(call.Trace(), (std::vector<std::string>{
                              "Connexion chez NORVALE", "Ouverture du port ...",
                              "ERREUR: Impossible d'ouvrir le port de communication", ""}));
  EXPECT_TRUE(std::filesystem::exists(call.Failed()));
}

}  // namespace
