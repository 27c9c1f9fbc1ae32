#include "comport/comthread.h"

#include "comport/zcomport.h"

TComThread::TComThread(TzCustomComPort* port) : port_(port) {
  Start();
  SetPriority(tpTimeCritical);
  WaitUntilParked();
}

TComThread::~TComThread() {
  Terminate();
  Resume();
  WaitFor();
}

void TComThread::Execute() {
  RequestPark();  // the first run parks until the port has a handler to serve
  while (!Terminated()) {
    ParkPoint();
    if (Terminated()) break;
    port_->WaitForEvent();
  }
}
