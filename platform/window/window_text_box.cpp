#include "platform/window/window_text_box.h"

#include <FL/fl_draw.H>

#include "platform/window/window_font.h"

TTextBox::TTextBox(Fl_Boxtype box, int x, int y, int w, int h)
    : Fl_Box(box, x, y, w, h, nullptr), margin_(box == FL_FLAT_BOX ? 0 : kTextMargin) {}

void TTextBox::SetText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  redraw();
}

int TTextBox::TextWidth() const {
  fl_font(FL_HELVETICA, kFontSize);
  return static_cast<int>(fl_width(text_.c_str())) + 2 * margin_;
}

void TTextBox::draw() {
  draw_box();
  fl_push_clip(x() + margin_, y(), w() - 2 * margin_, h());
  fl_font(FL_HELVETICA, kFontSize);
  fl_color(active_r() ? FL_FOREGROUND_COLOR : fl_inactive(FL_FOREGROUND_COLOR));
  fl_draw(text_.c_str(), x() + margin_, y(), w() - 2 * margin_, h(), FL_ALIGN_LEFT, nullptr, 0);
  fl_pop_clip();
}
