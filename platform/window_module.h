#pragma once
// The one entry point of the window module, a shared object beside the
// program that holds the window front end and everything it maps (the
// toolkit, X11). The program loads it only when a window is to be shown.

class TFrontEnd;

/// The module's file name, beside the program.
inline constexpr const char kWindowModuleName[] = "ostrel-window.so";
/// The name of the module's factory.
inline constexpr const char kWindowModuleFactory[] = "OstrelCreateWindowFrontEnd";

/// Makes the window front end on the display that DISPLAY names; nullptr
/// when that display cannot be opened. The caller owns the result.
using TWindowModuleFactory = TFrontEnd* (*)();
