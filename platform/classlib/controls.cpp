#include "platform/classlib/controls.h"

#include "platform/classlib/application.h"

void TControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Invalidate();
}

void TControl::Repaint() {
  if (Application) Application->FrontEnd().Repaint(*this);
}

void TControl::Invalidate() {
  if (Application) Application->FrontEnd().Invalidate(*this);
}

TForm::TForm(TComponent* owner) : TControl(owner) {
  if (Application && owner == Application) Application->AddForm(this);
}

void TForm::SetCaption(const std::string& caption) {
  caption_ = caption;
  Invalidate();
}

void TForm::SetClientSize(int width, int height) {
  client_width_ = width;
  client_height_ = height;
  Invalidate();
}

void TForm::Close() {
  if (Application && Application->MainForm() == this) Application->Terminate();
}

void TLabel::SetCaption(const std::string& caption) {
  caption_ = caption;
  Invalidate();
}

void TEdit::SetText(const std::string& text) {
  text_ = text;
  Invalidate();
}

void TMemo::SetText(const std::string& text) {
  text_ = text;
  Invalidate();
}

void TStatusBar::SetSimpleText(const std::string& text) {
  simple_text_ = text;
  Invalidate();
}

void TProgressBar::SetMin(int min) {
  min_ = min;
  Invalidate();
}

void TProgressBar::SetMax(int max) {
  max_ = max;
  Invalidate();
}

void TProgressBar::SetPosition(int position) {
  position_ = position;
  Invalidate();
}
