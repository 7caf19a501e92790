#pragma once
// A hyperlink control: a caption drawn as a link that, when clicked, asks for its
// address to be opened. The window decides who opens it (the browser, or a test).

#include <QLabel>
#include <QString>

namespace qqalbum {

class HyperlinkLabel : public QLabel {
  Q_OBJECT

 public:
  // A link showing `caption` (may be empty) with no address yet.
  explicit HyperlinkLabel(const QString& caption, QWidget* parent = nullptr);

  // Replaces the address; the caption stays.
  void set_address(const QString& address);

  // The address last set; "" when none.
  QString address() const { return address_; }

  // Asks for the current address to be opened, as a click does (also when hidden).
  void open();

 signals:
  // Emitted by open() and by a left click, with the current address.
  void open_requested(const QString& address);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString address_;
};

}  // namespace qqalbum
