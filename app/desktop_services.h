#pragma once
// The window's outside world: the browser, the folder dialog, message boxes and the
// program's own folder.
// Tests put their own in its place.

#include <QString>
#include <memory>

class QMessageBox;
class QWidget;

namespace qqalbum {

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Hands `url` to the default browser; does not wait and reports nothing.
  virtual void open_url(const QString& url) = 0;

  // Modal folder dialog owned by `owner` with `title`; the chosen folder's absolute
  // path, or "" when the user cancelled. The system dialog leaves no settings file.
  virtual QString pick_folder(QWidget* owner, const QString& title) = 0;

  // The folder of the running program's executable (absolute, no trailing separator).
  virtual QString program_folder() = 0;

  // Modal information box owned by `owner`; returns when the user closes it.
  virtual void show_message_box(QWidget* owner, const QString& text, const QString& caption) = 0;

  // Modal failure box (FailureBox) owned by `owner`, `summary` above and `details` behind
  // its details button, no taller than the screen; returns when the user closes it.
  virtual void show_failure_box(QWidget* owner, const QString& summary, const QString& details,
                                const QString& caption) = 0;
};

// The information box show_message_box shows, not yet shown: `caption`, `text`, the
// information icon and one button that reads 确定 like the window's other boxes (Qt's
// own button text is English when its translations are not installed).
std::unique_ptr<QMessageBox> make_message_box(QWidget* owner, const QString& text,
                                              const QString& caption);

// The desktop's own browser, folder dialog and message box.
std::unique_ptr<DesktopServices> make_system_desktop_services();

}  // namespace qqalbum
