#pragma once
// The sending application: the main form, which runs one sending job a second
// after it is shown and then ends the program.

#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/run_report.h"
#include "platform/classlib/controls.h"
#include "platform/system/recipient.h"
#include "platform/classlib/timer.h"
#include "sms/nvlsms.h"

class TFormOstrel : public TForm {
 public:
  /// Creates the form and its controls from the stored layout. `report`
  /// holds the causes of the run outside its call (the program's own path),
  /// takes those the job notes itself, and what the run came to: what the
  /// command line says (refused, or not sent yet) until the job decides. It
  /// is written by the job and outlives the form.
  TFormOstrel(TComponent* owner, TRunReport& report);

  TLabel* Label1;
  TEdit* Edit1;
  TLabel* Label2;
  TMemo* Memo1;
  TStatusBar* StatusBar1;
  TTimer* Timer1;
  TNvlSms* NvlSms1;

  void NvlSms1Notification(TObject* Sender, TState TheState, std::string NotificationMessage);
  /// The sending job.
  void Timer1Timer(TObject* Sender);
  void FormShow(TObject* Sender);

 private:
  void LoadLayout();
  void RefuseCommandLine();

  TRunReport& report_;
  std::string failure_;  // the first failure notification of the call
};

inline TFormOstrel* FormOstrel = nullptr;
/// Every notification of the call, each followed by CR LF.
inline std::string TraceText;

/// Why the command line is refused, one diagnostic per fault (the argument
/// at fault escaped); empty when it is accepted.
std::vector<TDiagnostic> RefusalReasons();

/// Arguments 2 to the last joined by JoinWords: each followed by a blank,
/// with every character of code 32 or less removed from both ends.
std::string MessageFromArguments();

/// The recipient as handed to the component: "00" becomes "+", followed by at
/// most 128 characters.
std::string RecipientForComponent(const std::string& recipient);
