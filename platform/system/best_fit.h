#pragma once
// The nearest Windows-1252 byte for a character that Windows-1252 lacks, as
// Windows converts a command line for a program built for that code page.

/// The byte Windows writes for `code_point` (a character without a
/// Windows-1252 form of its own): its nearest letter or sign ("Ć" -> "C",
/// "ő" -> "o", "‐" -> "-"), or "?" where nothing is near.
char BestFitCp1252(char32_t code_point);
