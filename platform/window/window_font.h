#pragma once
// The window's text size and margin.

#include <FL/Enumerations.H>

// "MS Sans Serif" 8 points at 96 pixels per inch.
inline constexpr Fl_Fontsize kFontSize = 11;
inline constexpr int kTextMargin = 3;
