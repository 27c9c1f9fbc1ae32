#include "platform/classlib/frontend.h"

// This build has no window module: the caller falls back to the terminal.
std::unique_ptr<TFrontEnd> CreateWindowFrontEnd() { return nullptr; }
