#pragma once
// Unicode canonical composition (NFC) as far as Windows-1252 reaches: a
// letter followed by a combining accent becomes the one accented letter
// that the code page holds ("e" U+0301 -> "é"), as a keyboard would have
// typed it. Other systems and clipboards hand text over decomposed.

/// The character that `base` followed by the combining `mark` composes to,
/// when Windows-1252 holds it; 0 otherwise.
char32_t ComposeForCp1252(char32_t base, char32_t mark);

/// The character that stands canonically for `code_point` where it is one
/// that Windows-1252 holds or a mark that composes into one (U+212B ANGSTROM
/// SIGN -> "Å", U+0341 -> U+0301); `code_point` itself otherwise.
char32_t CanonicalForCp1252(char32_t code_point);
