#include "app/desktop_services.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

namespace qqalbum {

namespace {

class SystemDesktopServices final : public DesktopServices {
 public:
  void open_url(const QString& url) override { QDesktopServices::openUrl(QUrl(url)); }

  QString pick_folder(QWidget* owner, const QString& title) override {
    return QFileDialog::getExistingDirectory(owner, title, QDir::homePath(),
                                             QFileDialog::ShowDirsOnly);
  }

  void show_message_box(QWidget* owner, const QString& text, const QString& caption) override {
    QMessageBox::information(owner, caption, text);
  }
};

}  // namespace

std::unique_ptr<DesktopServices> make_system_desktop_services() {
  return std::make_unique<SystemDesktopServices>();
}

}  // namespace qqalbum
