#include "app/results.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

extern std::string TraceText;

namespace {

namespace fs = std::filesystem;

// True when `text` begins with "dd/mm/yyyy - hh:nn:ss - " in digits.
bool Dated(const std::string& text) {
  const std::string shape = "00/00/0000 - 00:00:00 - ";
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}


class ResultsTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.Path();
    files_ = TResultFiles::FromProgramPath((folder_ / "ostrel").string());
    TraceText = "A\r\nB\r\n";
    status_.SetSimpleText("latest");
  }
  support::TempDir temp_;
  fs::path folder_;
  TResultFiles files_;
  TStatusBar status_{nullptr};
};

TEST_F(ResultsTest, DerivedNames) {
  EXPECT_EQ(files_.Configuration, (folder_ / "ostrel.ini").string());
  EXPECT_EQ(files_.Log, (folder_ / "ostrel.txt").string());
  EXPECT_EQ(files_.Trace, (folder_ / "ostrel.trace.txt").string());
}

TEST_F(ResultsTest, ResultLineIsDatedAndFrench) {
  const std::string failure = ResultLine(sError, "0033612345678");
  const std::string success = ResultLine(sSent, "0612345678");
  EXPECT_TRUE(Dated(failure));
  EXPECT_TRUE(Dated(success));
  EXPECT_EQ(failure.substr(24), "Le message n'a pas pu \xEAtre envoy\xE9 au 0033612345678");
  EXPECT_EQ(success.substr(24), "Le message a \xE9t\xE9 envoy\xE9 au 0612345678");
  EXPECT_EQ(ResultLine(sSending, "x").substr(24), ResultLine(sNotSent, "x").substr(24));
}

TEST_F(ResultsTest, EachOutcomeLeavesOnlyItsOwnFile) {
  TConfiguration configuration;
  configuration.FichierErreur = (folder_ / "erreur.txt").string();
  configuration.FichierOK = (folder_ / "ok.txt").string();
  for (TState state : {sError, sSent}) {
    DeleteResultFiles(configuration);
    WriteResults(files_, configuration, "line", state, status_);
    EXPECT_EQ(fs::exists(configuration.FichierErreur), state == sError);
    EXPECT_EQ(fs::exists(configuration.FichierOK), state != sError);
    EXPECT_EQ(support::ReadFileBytes(state == sError ? configuration.FichierErreur : configuration.FichierOK),
              "line\r\n");
  }
  EXPECT_FALSE(fs::exists(files_.Log));
  EXPECT_EQ(status_.SimpleText(), "latest");
}

TEST_F(ResultsTest, LogGrowsAndTraceIsReplaced) {
  TConfiguration configuration;
  configuration.Logging = true;
  std::ofstream(files_.Log, std::ios::binary) << "earlier\r\n";
  std::ofstream(files_.Trace, std::ios::binary) << "old trace, longer than the new one\r\n";
  WriteResults(files_, configuration, "first", sSent, status_);
  WriteResults(files_, configuration, "second", sError, status_);
  EXPECT_EQ(support::ReadFileBytes(files_.Log), "earlier\r\nfirst\r\nsecond\r\n");
  EXPECT_EQ(support::ReadFileBytes(files_.Trace), "A\r\nB\r\n\r\n");
}

TEST_F(ResultsTest, AFailedWriteClearsTheStatusLineAndTheNextOnesStillRun) {
  TConfiguration configuration;
  configuration.Logging = true;
  configuration.FichierErreur = (folder_ / "missing-folder" / "erreur.txt").string();
  configuration.FichierOK = folder_.string();  // a directory
  files_.Log = (folder_ / "missing-folder" / "ostrel.txt").string();
  WriteResults(files_, configuration, "line", sSent, status_);
  EXPECT_EQ(status_.SimpleText(), "");
  EXPECT_EQ(support::ReadFileBytes(files_.Trace), "A\r\nB\r\n\r\n");

  status_.SetSimpleText("latest");
  configuration.FichierOK = (folder_ / "ok.txt").string();
  WriteResults(files_, configuration, "line", sSent, status_);
  EXPECT_EQ(status_.SimpleText(), "");  // the log still fails
  EXPECT_EQ(support::ReadFileBytes(configuration.FichierOK), "line\r\n");
}

TEST_F(ResultsTest, SamePathForBothResultFiles) {
  TConfiguration configuration;
  configuration.FichierErreur = configuration.FichierOK = (folder_ / "result.txt").string();
  for (TState state : {sError, sSent}) {
    DeleteResultFiles(configuration);
    WriteResults(files_, configuration, state == sError ? "bad" : "good", state, status_);
    EXPECT_EQ(support::ReadFileBytes(configuration.FichierOK), state == sError ? "bad\r\n" : "good\r\n");
  }
}

TEST_F(ResultsTest, ConfigurationKeysAndLoggingDecision) {
  const struct {
    std::string ini;
    std::string port;
    bool logging;
  } cases[] = {
      {"", "COM1", false},
      {"[OSTREL]\r\nPort=\r\nLOG=oui\r\n", "", true},
      {"[ostrel]\nport = /dev/ttyUSB0\nlog=Oui\n", "/dev/ttyUSB0", true},
      {"[OSTREL]\nLOG=YES\n", "COM1", false},
      {"[OSTREL]\nLOG=1\n", "COM1", false},
      {"[OSTREL]\nLOG=\xF4ui\n", "COM1", false},
  };
  for (const auto& c : cases) {
    std::ofstream(files_.Configuration, std::ios::binary | std::ios::trunc) << c.ini;
    const TConfiguration configuration = ReadConfiguration(files_.Configuration);
    EXPECT_EQ(configuration.Port, c.port) << c.ini;
    EXPECT_EQ(configuration.Logging, c.logging) << c.ini;
  }
  std::ofstream(files_.Configuration, std::ios::binary | std::ios::trunc)
      << "[OSTREL]\nINIT=&K3\nPrefixe=0,\nFichierErreur=e.txt\nFichierOK=\"o k.txt\"\n";
  const TConfiguration configuration = ReadConfiguration(files_.Configuration);
  EXPECT_EQ(configuration.Init, "&K3");
  EXPECT_EQ(configuration.Prefixe, "0,");
  EXPECT_EQ(configuration.FichierErreur, "e.txt");
  EXPECT_EQ(configuration.FichierOK, "o k.txt");
}

}  // namespace
