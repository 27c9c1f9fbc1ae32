// The main form's stored layout: positions and sizes in pixels at 96 dpi.
#include "app/uostrel.h"

void TFormOstrel::LoadLayout() {
  SetCaption("Ostrel 1.41 - Logiciel d'envoi de SMS NORVALE");
  SetClientSize(474, 196);
  SetBorderStyle(bsDialog);
  SetBorderIcons(biSystemMenu | biMinimize);
  SetPosition(poScreenCenter);
  SetOnShow(TNotifyEvent(this, &TFormOstrel::FormShow));

  Label1 = new TLabel(this);
  Label1->SetBounds(12, 12, 59, 13);
  Label1->SetCaption("Destinataire:");

  Edit1 = new TEdit(this);
  Edit1->SetBounds(92, 8, 121, 21);
  Edit1->SetReadOnly(true);
  Edit1->SetTabOrder(0);

  Label2 = new TLabel(this);
  Label2->SetBounds(12, 44, 46, 13);
  Label2->SetCaption("Message:");

  Memo1 = new TMemo(this);
  Memo1->SetBounds(92, 40, 369, 89);
  Memo1->SetReadOnly(true);
  Memo1->SetWantReturns(false);
  Memo1->SetTabOrder(1);

  StatusBar1 = new TStatusBar(this);
  StatusBar1->SetBounds(0, 177, 474, 19);
  StatusBar1->SetSimplePanel(true);

  Timer1 = new TTimer(this);
  Timer1->SetOnTimer(TNotifyEvent(this, &TFormOstrel::Timer1Timer));

  NvlSms1 = new TNvlSms(this);
  NvlSms1->SetBounds(92, 144, 369, 17);
  NvlSms1->SetMin(0);
  NvlSms1->SetMax(11);
  NvlSms1->SetSmooth(true);
  NvlSms1->SetPort("COM1");
  NvlSms1->SetOnNotification(TNotificationEvent(this, &TFormOstrel::NvlSms1Notification));
  NvlSms1->SetTabOrder(3);
}
