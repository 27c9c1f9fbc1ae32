#include "support/window_probe.h"

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Multiline_Output.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/x.H>

#include "platform/classlib/application.h"
#include "platform/window/frontend_window.h"
#include "platform/window/window_text_box.h"
#include "support/x_window_requests.h"

namespace {

const TWindowFrontEnd* ShownFrontEnd() {
  if (!Application) return nullptr;
  return dynamic_cast<const TWindowFrontEnd*>(&Application->FrontEnd());
}

TShownKind KindOf(const Fl_Widget& widget) {
  if (auto* box = dynamic_cast<const TTextBox*>(&widget)) {
    return box->box() == FL_FLAT_BOX ? skLabel : skStatusBar;
  }
  if (dynamic_cast<const Fl_Multiline_Output*>(&widget)) return skMemo;
  if (dynamic_cast<const Fl_Output*>(&widget)) return skEdit;
  return skProgressBar;
}

}  // namespace

std::optional<TShownControl> ShownControl(const TControl& control) {
  const TWindowFrontEnd* front_end = ShownFrontEnd();
  const Fl_Widget* widget = front_end ? front_end->WidgetOf(control) : nullptr;
  if (!widget) return std::nullopt;
  TShownControl result;
  result.kind = KindOf(*widget);
  result.left = widget->x();
  result.top = widget->y();
  result.width = widget->w();
  result.height = widget->h();
  if (auto* box = dynamic_cast<const TTextBox*>(widget)) result.text = box->Text();
  if (auto* field = dynamic_cast<const Fl_Input_*>(widget)) {
    result.text = field->value();
    result.read_only = field->readonly() != 0;
    result.word_wrap = field->wrap() != 0;
  }
  if (auto* bar = dynamic_cast<const Fl_Progress*>(widget)) {
    result.minimum = bar->minimum();
    result.maximum = bar->maximum();
    result.position = bar->value();
  }
  return result;
}

unsigned long ShownWindowId() {
  const TWindowFrontEnd* front_end = ShownFrontEnd();
  if (!front_end || !front_end->Window()) return 0;
  return fl_xid(front_end->Window());
}

bool SendWindowCloseRequest() {
  const unsigned long window = ShownWindowId();
  return window != 0 && SendWindowCloseRequest(window);
}
