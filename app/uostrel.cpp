#include "app/uostrel.h"

#include <cstdlib>

#include "app/results.h"
#include "app/run_report.h"
#include "app/usage.h"
#include "platform/classlib/application.h"
#include "platform/classlib/commandline.h"
#include "platform/system/diagnostics.h"
#include "platform/system/text.h"
#include "sms/message_text.h"

namespace {

bool CommandLineAccepted() { return ParamCount() >= 2 && RecipientAccepted(ParamStr(1)); }

// What the command line alone decides: a run closed before its job starts
// still ends with it.
void NoteCommandLineOutcome(TRunReport& report) {
  if (CommandLineAccepted()) return;
  report.Outcome = TRunOutcome::roRefused;
  report.Step = kStepCommandLine;
}

}  // namespace

TFormOstrel::TFormOstrel(TComponent* owner, TRunReport& report)
    : TForm(owner), report_(report) {
  NoteCommandLineOutcome(report_);
  LoadLayout();
}

std::vector<TDiagnostic> RefusalReasons() {
  if (ParamCount() == 0) return {TranslatedInBoth("no recipient and no message")};
  std::vector<TDiagnostic> reasons;
  const std::string recipient = ParamStr(1);
  const std::string shown = "\"" + Cp1252ForDiagnostic(recipient) + "\": ";
  const auto reason = [&](const char* english) {
    reasons.push_back(InBothLanguages([&] { return shown + Translated(english); }));
  };
  if (HoldsControlCharacter(recipient)) {
    reason(TranslatedLater("the recipient holds a control character"));
  } else if (!RecipientAccepted(recipient)) {
    reason(TranslatedLater("the recipient must be ten digits beginning 06 or 07, or an "
                           "international number beginning 00"));
  }
  if (ParamCount() < 2) reasons.push_back(TranslatedInBoth("no message"));
  return reasons;
}

std::string MessageFromArguments() {
  std::vector<std::string> words;
  for (int i = 2; i <= ParamCount(); ++i) words.push_back(ParamStr(i));
  return JoinWords(words);
}

std::string RecipientForComponent(const std::string& recipient) {
  if (recipient.compare(0, 2, "00") != 0) return recipient;
  return std::string("+").append(recipient, 2, 128);
}

void TFormOstrel::FormShow(TObject*) {
  if (ParamCount() < 2) return;
  Memo1->SetText(MessageFromArguments());
  Edit1->SetText(ParamStr(1));
  Memo1->Repaint();
  Edit1->Repaint();
}

void TFormOstrel::Timer1Timer(TObject*) {
  Timer1->SetEnabled(false);
  // A program whose own path is unknown has no files beside it: unless the
  // caller names a configuration, it takes the defaults and writes no log,
  // rather than files of the current folder.
  const char* named = std::getenv("OSTREL_INI");
  const bool known = !ParamStr(0).empty() || (named != nullptr && *named != '\0');
  const TResultFiles files = TResultFiles::ForRun(ParamStr(0), named);
  const TConfiguration configuration =
      known ? ReadConfiguration(files.Configuration) : TConfiguration{};
  DeleteResultFiles(configuration);

  const std::string recipient = ParamStr(1);
  if (CommandLineAccepted()) {
    const std::string message = MessageFromArguments();
    Memo1->SetText(message);
    Edit1->SetText(recipient);
    Memo1->Repaint();
    Edit1->Repaint();

    NvlSms1->SetBaud(br1200);
    NvlSms1->SetPort(configuration.Port);
    NvlSms1->SetInitString(configuration.Init);
    NvlSms1->SetPrefixString(configuration.Prefixe);
    NvlSms1->SetText(message);
    NvlSms1->SetSendTo(RecipientForComponent(recipient));
    if (known) NoteUnreadableConfiguration(files.Configuration, configuration.Unread, report_.Causes);
    for (const TDiagnostic& warning : MessageWarnings(message)) {
      Application->FrontEnd().ShowWarning(warning.Local);
      report_.Warnings.push_back(warning.English);
    }
    NvlSms1->Send();
    // The call's causes, shown as it noted them, follow those of the run so far.
    report_.Causes.Keep(NvlSms1->Causes());

    const bool sent = NvlSms1->State() != sError;
    const std::string result_line = ResultLine(NvlSms1->State(), recipient);
    // A failed write leaves no trace but an empty status line.
    if (!WriteResults(files, configuration, result_line, NvlSms1->State(), TraceText,
                      report_.Causes)) {
      StatusBar1->SetSimpleText("");
    }
    ReportRun(report_, recipient, sent, failure_);
    Application->FrontEnd().ShowResult(result_line, !sent);
    report_.Outcome =
        CallOutcome(NvlSms1->State(), NvlSms1->Step(), NvlSms1->FirstPartBegun());
    report_.Step = CallStepName(NvlSms1->Step());
    report_.Result = result_line;
  } else {
    RefuseCommandLine();
  }
  Application->Terminate();
}

// Said like a failed call's causes, and logged like every run.
void TFormOstrel::RefuseCommandLine() {
  TCauseLog reasons;
  for (const TDiagnostic& reason : RefusalReasons()) {
    reasons.Note(reason);
    Application->FrontEnd().ShowDiagnostic(reason.Local);
  }
  Application->FrontEnd().ShowDiagnostic(UsageLine());
  ReportRefusal(report_, ParamStr(1), reasons);
  Application->FrontEnd().ShowResult("", true);
}

void TFormOstrel::NvlSms1Notification(TObject*, TState TheState, std::string NotificationMessage) {
  if (TheState == sError && failure_.empty()) failure_ = NotificationMessage;
  TraceText += NotificationMessage + "\r\n";
  StatusBar1->SetSimpleText(NotificationMessage);
  StatusBar1->Repaint();
}
