#pragma once
// A text drawn as it is in the window: unlike a widget label, an "@" does not
// start a symbol. The box is flat (a label) or sunken with a margin (a
// status line).

#include <FL/Fl_Box.H>

#include <string>

class TTextBox : public Fl_Box {
 public:
  TTextBox(Fl_Boxtype box, int x, int y, int w, int h);

  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);
  /// The width the text needs.
  int TextWidth() const;

 protected:
  void draw() override;

 private:
  std::string text_;
  int margin_;
};
