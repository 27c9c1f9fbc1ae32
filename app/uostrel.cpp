#include "app/uostrel.h"

#include "app/results.h"
#include "platform/application.h"
#include "platform/commandline.h"

TFormOstrel* FormOstrel = nullptr;
std::string TraceText;

TFormOstrel::TFormOstrel(TComponent* owner) : TForm(owner) { LoadLayout(); }

bool RecipientAccepted(const std::string& recipient) {
  const bool mobile = recipient.size() == 10 &&
                      (recipient.compare(0, 2, "06") == 0 || recipient.compare(0, 2, "07") == 0);
  return mobile || recipient.compare(0, 2, "00") == 0;
}

std::string MessageFromArguments() {
  std::string message;
  for (int i = 2; i <= ParamCount(); ++i) message += ParamStr(i) + " ";
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  size_t first = 0;
  while (first < message.size() && blank(message[first])) ++first;
  size_t last = message.size();
  while (last > first && blank(message[last - 1])) --last;
  return message.substr(first, last - first);
}

std::string RecipientForComponent(const std::string& recipient) {
  if (recipient.compare(0, 2, "00") != 0) return recipient;
  return "+" + recipient.substr(2, 128);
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
  const TResultFiles files = TResultFiles::FromProgramPath(ParamStr(0));
  const TConfiguration configuration = ReadConfiguration(files.Configuration);
  DeleteResultFiles(configuration);

  const std::string recipient = ParamStr(1);
  if (ParamCount() >= 2 && RecipientAccepted(recipient)) {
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
    NvlSms1->Send();

    WriteResults(files, configuration, ResultLine(NvlSms1->State(), recipient),
                 NvlSms1->State(), *StatusBar1);
  }
  Application->Terminate();
}

void TFormOstrel::NvlSms1Notification(TObject*, TState, std::string NotificationMessage) {
  TraceText += NotificationMessage + "\r\n";
  StatusBar1->SetSimpleText(NotificationMessage);
  StatusBar1->Repaint();
}
