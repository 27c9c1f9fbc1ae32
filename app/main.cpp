// Ostrel: sends one SMS through the remote SMS server, then ends with exit code 0.
#include "app/uostrel.h"
#include "platform/application.h"
#include "platform/commandline.h"

int main(int argc, char** argv) {
  try {
    SetCommandLine(argc, argv);
    TApplication application(CreateFrontEnd());
    application.CatchCloseSignals();
    application.SetTitle("Ostrel");
    FormOstrel = new TFormOstrel(&application);
    application.Run();
  } catch (...) {
    // The outcome reaches the caller through the result files only: the exit
    // code is 0 whatever happened.
  }
  return 0;
}
