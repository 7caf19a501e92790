/*
 * Draws a label as a blue, underlined link with a hand cursor; a click or a call to open() emits
 * open_requested with the stored address.
 */
#include "app/hyperlink_label.h"

#include <QMouseEvent>

namespace qqalbum {

HyperlinkLabel::HyperlinkLabel(const QString& caption, QWidget* parent) : QLabel(parent) {
  setText(caption);
  QFont link_font = font();
  link_font.setUnderline(true);
  setFont(link_font);
  QPalette link_palette = palette();
  link_palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
  setPalette(link_palette);
  setCursor(Qt::PointingHandCursor);
}

void HyperlinkLabel::set_address(const QString& address) {
  address_ = address;
}

void HyperlinkLabel::open() {
  emit open_requested(address_);
}

void HyperlinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  // A press dragged off the label and released outside it does not open the link; such releases go
  // on to QLabel.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    open();
    return;
  }
  QLabel::mouseReleaseEvent(event);
}

}  // namespace qqalbum
