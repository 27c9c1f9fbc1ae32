// The parsers of a message's schedule and of the workers' configuration, the
// probe's verdict and the worker's health: logic alone, in fake time.

#include <gtest/gtest.h>

#include <fstream>

#include "queue/check.h"
#include "queue/config.h"
#include "queue/health.h"
#include "queue/schedule.h"
#include "support/files.h"

namespace {

using queue::TPriority;

// A duration is digits and one lower-case unit with nothing between or around them: a sign, a
// fraction, a space, a capital or a missing part gives no value. So does zero, and so does more
// than 366 days: 366d reads as 31622400 seconds, 367d does not read. The empty braces in the table
// stand for "no value".
TEST(Schedule, DurationsAndTheirLimits) {
  const struct {
    const char* text;
    std::optional<long> seconds;
  } cases[] = {
      {"90s", 90},   {"15m", 900},      {"2h", 7200}, {"1d", 86400}, {"366d", 366L * 86400},
      {"367d", {}},  {"0s", {}},        {"s", {}},    {"15", {}},    {"-5m", {}},
      {"1.5h", {}},  {"15 m", {}},      {"15M", {}},  {"", {}},      {"9999999999s", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(queue::ParseDuration(c.text), c.seconds) << c.text;
}

// A message without a priority is a normal one, and capitals do not matter. An unknown word gives
// no value rather than normal, so that the caller can refuse it.
TEST(Schedule, PrioritiesAndTheClaimOrder) {
  EXPECT_EQ(queue::ParsePriority(""), TPriority::pNormal);
  EXPECT_EQ(queue::ParsePriority("HIGH"), TPriority::pHigh);
  EXPECT_EQ(queue::ParsePriority("low"), TPriority::pLow);
  EXPECT_EQ(queue::ParsePriority("urgent"), std::nullopt);
  // Highest first, then the first seen, whatever the names.
  const queue::TClaimable high{TPriority::pHigh, 9, "z"}, normal_early{TPriority::pNormal, 1, "b"},
      normal_late{TPriority::pNormal, 2, "a"}, low{TPriority::pLow, 0, "a"};
  // The three fields are the priority, the place in the order seen and the name, set here to pull
  // against each other: the high one was seen last (9), the low one first (0), and "b" goes before
  // "a" because 1 comes before 2.
  EXPECT_TRUE(queue::ClaimsBefore(high, normal_early));
  EXPECT_TRUE(queue::ClaimsBefore(normal_early, normal_late));
  EXPECT_TRUE(queue::ClaimsBefore(normal_late, low));
  EXPECT_FALSE(queue::ClaimsBefore(low, normal_late));
}

TEST(Schedule, ExpiryFromADurationOrADateAndWhenItHasPassed) {
  // This is 2027-01-15T08:00:00Z, so the date with an offset below, 11:00 UTC, lies three hours
  // ahead.
  const std::time_t now = 1800000000;
  EXPECT_EQ(queue::ParseExpiry("15m", now), now + 900);
  EXPECT_EQ(queue::ParseExpiry("2027-01-15T12:00:00+01:00", now), queue::ParseIsoTime("2027-01-15T11:00:00Z"));
  EXPECT_EQ(queue::ParseExpiry("2027-01-15T12:00:00", now), std::nullopt);  // no offset
  EXPECT_EQ(queue::ParseExpiry("tomorrow", now), std::nullopt);

  queue::TMessage message;
  message.SetHeader("To", "0612345678");
  // The header holds a date, not a duration: ScheduleOf is given no current time to count one
  // from.
  message.SetHeader("Expires", queue::IsoTime(now + 60));
  const queue::TSchedule schedule = queue::ScheduleOf(message);
  EXPECT_TRUE(schedule.Refusal.empty());
  // The limit itself is already too late: with an expiry at now + 60, second 59 may still go out
  // and second 60 may not.
  EXPECT_FALSE(queue::Expired(schedule, now + 59));
  EXPECT_TRUE(queue::Expired(schedule, now + 60));

  // Headers that do not read come back as a text in Refusal; the test leaves open which of the two
  // it names.
  message.SetHeader("Expires", "soon");
  message.SetHeader("Priority", "urgent");
  EXPECT_FALSE(queue::ScheduleOf(message).Refusal.empty());
}

// Each test gets its own fixture and so its own folder; within a test, each Read replaces the file
// of the one before.
class Config : public ::testing::Test {
 protected:
  queue::TConfigRead Read(const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the next line reads it.
    std::ofstream(temp_.File("queue.conf")) << text;
    return queue::ReadQueueConfig(temp_.File("queue.conf"), true);
  }
  support::TempDir temp_;
};

// Key names read in any case, with or without spaces around the equals sign. A key the file leaves
// out stays without a value, which is not the same as an empty one: Applied depends on that
// difference.
TEST_F(Config, KeysValuesAndWhatDoesNotRead) {
  auto read = Read("[queue]\nRetryDelay=30\nattempts = 2\nOnFiled=/usr/local/bin/hook\n");
  ASSERT_TRUE(read.Config) << read.Problem;
  EXPECT_EQ(read.Config->RetryDelay, 30);
  EXPECT_EQ(read.Config->Attempts, 2);
  EXPECT_EQ(read.Config->OnFiled, "/usr/local/bin/hook");
  EXPECT_EQ(read.Config->Program, std::nullopt);

  // Each problem is a part of the expected message, looked for with find. Attempts runs from 1 to
  // 1000, and RetryDelay takes bare seconds, so a unit as in a message's schedule is refused. The
  // byte 0xFF occurs nowhere in UTF-8.
  const struct {
    const char* text;
    const char* problem;
  } refused[] = {
      {"[queue]\nAttempts=0\n", "Attempts=0: a number from 1 to 1000 is needed"},
      {"[queue]\nAttempts=1001\n", "Attempts=1001"},
      {"[queue]\nRetryDelay=1m\n", "RetryDelay=1m: a number of seconds"},
      {"[queue]\nOnFiled=hook.sh\n", "OnFiled=hook.sh: an absolute path is needed"},
      {"[queue]\nProgram=\xff\n", "Program is not UTF-8"},
  };
  for (const auto& c : refused) {
    read = Read(c.text);
    EXPECT_FALSE(read.Config) << c.text;
    EXPECT_NE(read.Problem.find(c.problem), std::string::npos) << read.Problem;
  }
  // A missing file: nothing set, unless it was named.
  EXPECT_TRUE(queue::ReadQueueConfig(temp_.File("none"), false).Config);
  EXPECT_FALSE(queue::ReadQueueConfig(temp_.File("none"), true).Config);
}

// Applied lays the second argument over the first: a field with a value replaces, one without
// leaves what was there. The inner call must therefore be the file and the outer one the command
// line. Attempts goes 5, 2, 7; RetryDelay goes 60, 30 and stays, as the command line has none.
TEST_F(Config, TheCommandLineWinsOverTheFileOverTheDefaults) {
  const queue::TQueueSettings defaults{60, 5, "", "/usr/lib/ostrel/ostrel"};
  const queue::TQueueConfig file{30, 2, "/hook", std::nullopt}, command_line{std::nullopt, 7, "", std::nullopt};
  const auto settings = queue::Applied(queue::Applied(defaults, file), command_line);
  EXPECT_EQ(settings.RetryDelay, 30);
  EXPECT_EQ(settings.Attempts, 7);
  EXPECT_EQ(settings.OnFiled, "");  // --on-filed "" turns the file's hook off
  EXPECT_EQ(settings.Program, "/usr/lib/ostrel/ostrel");
}

TEST_F(Config, TheInstalledFileSetsNothingAndEachKeyShownIsItsDefault) {
  std::ifstream installed(OSTREL_SOURCE_DIR "/queue/queue.conf");
  std::string text((std::istreambuf_iterator<char>(installed)), std::istreambuf_iterator<char>());
  // A file that did not open would also leave the text empty, and the checks below would then say
  // nothing about the installed one.
  ASSERT_FALSE(text.empty());
  const auto as_installed = Read(text);
  ASSERT_TRUE(as_installed.Config) << as_installed.Problem;
  // These are optionals, so the condition asks whether a key is set at all, whatever its value.
  EXPECT_FALSE(as_installed.Config->RetryDelay || as_installed.Config->Attempts || as_installed.Config->OnFiled ||
               as_installed.Config->Program);
  // Uncommented, each key gives the value a worker uses without it.
  for (size_t at; (at = text.find("\n;RetryDelay")) != std::string::npos || (at = text.find("\n;Attempts")) != std::string::npos;) {
    // The match starts at the line break, so the semicolon is one further on. Once it is gone the
    // line no longer matches, which is what ends the loop.
    text.erase(at + 1, 1);
  }
  const auto uncommented = Read(text);
  ASSERT_TRUE(uncommented.Config) << uncommented.Problem;
  const queue::TQueueSettings defaults;
  // An optional without a value equals no number, so this also fails when the key is absent from
  // the installed file.
  EXPECT_EQ(uncommented.Config->RetryDelay, defaults.RetryDelay);
  EXPECT_EQ(uncommented.Config->Attempts, defaults.Attempts);
}

queue::TWorkerState Worker(const std::string& state) {
  queue::TWorkerState worker;
  worker.State = state;
  return worker;
}

// The statuses are those monitoring plugins exit with: 0 OK, 1 warning, 2 critical, 3 unknown. A
// sending modem counts as ready; a missing, resting or stopped one does not.
TEST(Check, StatusAndLineForStatesOfTheQueue) {
  const auto ready = Worker("ready"), sending = Worker("sending"), missing = Worker("device-missing"),
             resting = Worker("resting"), stopped = Worker("stopped");
  queue::TQueueCounts counts;
  counts.Queued = 3;
  counts.OldestQueuedSeconds = 12;
  // The limits are the warning age, the critical age and the least number of ready modems. An age
  // must be exceeded: 12 s against 12 is still OK, against 10 a warning, against 11 critical. Too
  // few ready modems give a warning, none at all is critical even without limits. An oldest of -1
  // means no age: it passes limits of 0 and is printed as 0s.
  const struct {
    std::vector<queue::TWorkerState> workers;
    queue::TCheckLimits limits;
    long oldest;
    int status;
    const char* line;
  } cases[] = {
      {{ready, sending}, {}, 12, 0, "OSTREL-QUEUE OK - 3 queued, 2 of 2 modems ready | queued=3 oldest=12s ready=2"},
      {{ready, missing}, {{}, {}, 2}, 12, 1,
       "OSTREL-QUEUE WARNING - 3 queued, 1 of 2 modems ready | queued=3 oldest=12s ready=1"},
      {{missing, resting, stopped}, {}, 12, 2,
       "OSTREL-QUEUE CRITICAL - 3 queued, 0 of 3 modems ready | queued=3 oldest=12s ready=0"},
      {{}, {}, 12, 2, "OSTREL-QUEUE CRITICAL - 3 queued, 0 of 0 modems ready | queued=3 oldest=12s ready=0"},
      {{ready}, {10, 60, 1}, 12, 1,
       "OSTREL-QUEUE WARNING - 3 queued (the oldest for 12 s), 1 of 1 modems ready | queued=3 oldest=12s ready=1"},
      {{ready}, {10, 11, 1}, 12, 2,
       "OSTREL-QUEUE CRITICAL - 3 queued (the oldest for 12 s), 1 of 1 modems ready | queued=3 oldest=12s ready=1"},
      {{ready}, {12, 60, 1}, 12, 0, "OSTREL-QUEUE OK - 3 queued, 1 of 1 modems ready | queued=3 oldest=12s ready=1"},
      // Without an age option no age is checked; with nothing queued there is none.
      {{ready}, {}, 999999, 0,
       "OSTREL-QUEUE OK - 3 queued, 1 of 1 modems ready | queued=3 oldest=999999s ready=1"},
      {{ready}, {0, 0, 1}, -1, 0, "OSTREL-QUEUE OK - 3 queued, 1 of 1 modems ready | queued=3 oldest=0s ready=1"},
  };
  for (const auto& c : cases) {
    // Replaces the age set above for each case; the count of three queued stays the same
    // throughout.
    counts.OldestQueuedSeconds = c.oldest;
    const queue::TCheckResult result = queue::JudgeQueue(counts, c.workers, c.limits);
    EXPECT_EQ(result.Status, c.status) << c.line;
    EXPECT_EQ(result.Line, c.line);
  }
  EXPECT_EQ(queue::UnknownQueue("no spool at /x").Line, "OSTREL-QUEUE UNKNOWN - no spool at /x");
  EXPECT_EQ(queue::UnknownQueue("").Status, 3);
}

// DeviceLooked takes the problem found, empty when the device is there, and returns a line to log
// only when that changes. Callers may thus look as often as they like without filling the log.
TEST(Health, DeviceMissingIsSaidOnceAndItsReturnOnce) {
  const std::time_t start = 1800000000;
  queue::TWorkerHealth health("/dev/ttyUSB0", 42, start);
  EXPECT_EQ(health.State().State, "ready");
  EXPECT_TRUE(health.State().Ready());
  EXPECT_FALSE(health.DeviceLooked("", start + 1));

  const auto said = health.DeviceLooked("device missing: No such file or directory", start + 2);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "device missing: No such file or directory; claiming nothing until it is back");
  EXPECT_FALSE(health.HasDevice());
  EXPECT_FALSE(health.State().Ready());
  EXPECT_EQ(health.State().State, "device-missing");
  EXPECT_EQ(health.State().Since, queue::IsoTime(start + 2));
  // Looked at again and again: said no more, and still missing since then.
  EXPECT_FALSE(health.DeviceLooked("device missing: No such file or directory", start + 4));
  // Since keeps the time of the change, not that of the latest look.
  EXPECT_EQ(health.State().Since, queue::IsoTime(start + 2));

  EXPECT_EQ(health.DeviceLooked("", start + 6), "the device is back; claiming again");
  EXPECT_EQ(health.State().State, "ready");
  // The last error outlives the device's return, so that it can still be read afterwards.
  EXPECT_EQ(health.State().LastError, "device missing: No such file or directory");
}

TEST(Health, SendingFilingRestingAndCounts) {
  const std::time_t start = 1800000000;
  queue::TWorkerHealth health("/dev/ttyUSB0", 42, start);
  health.CallBegun("m1", start + 1);
  EXPECT_EQ(health.State().State, "sending");
  EXPECT_EQ(health.State().MessageId, "m1");
  EXPECT_TRUE(health.State().Ready());
  // A device that vanishes during a call: the call's end tells it.
  EXPECT_FALSE(health.DeviceLooked("device missing", start + 2));
  // Filing ends the call: the message's id goes and the worker is ready again.
  health.Filed("sent", "", start + 20);
  EXPECT_EQ(health.State().State, "ready");
  EXPECT_EQ(health.State().MessageId, "");

  for (int i = 0; i < 5; ++i) {
    health.CallBegun("m" + std::to_string(i), start + 30 + i);
    health.Filed("retry", "the modem answered BUSY", start + 31 + i);
  }
  // The arguments are the end of the rest, the failures in a row and the present time.
  health.Resting(start + 100, 5, start + 36);
  EXPECT_EQ(health.State().State, "resting");
  EXPECT_EQ(health.State().Until, queue::IsoTime(start + 100));
  EXPECT_FALSE(health.State().Ready());
  health.Rested(start + 100);
  EXPECT_EQ(health.State().State, "ready");
  EXPECT_EQ(health.State().Until, "");

  health.Filed("unknown", "the call ended with its worker", start + 120);
  health.Filed("expired", "", start + 121);
  health.Filed("failed", "refused", start + 122);
  const auto& state = health.State();
  // One comparison for all five counters: one sent at the start, five retries from the loop, then
  // one each of unknown, expired and failed.
  EXPECT_EQ(std::vector<int>({state.Sent, state.Retried, state.Unknown, state.Expired, state.Failed}),
            std::vector<int>({1, 5, 1, 1, 1}));
  // Still the five that Resting was given: the three messages filed since do not show in it.
  EXPECT_EQ(state.FailuresInARow, 5);
  EXPECT_EQ(state.LastError, "refused");
  health.Stopped(start + 130);
  EXPECT_EQ(health.State().State, "stopped");
}

}  // namespace
