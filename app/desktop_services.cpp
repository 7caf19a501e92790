#include "app/desktop_services.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include "app/failure_box.h"

namespace qqalbum {

namespace {

// Qt's file dialog writes its history and view state into the user's QtProject.conf
// when it closes. The program keeps no settings, so while the dialog is open the
// user-scope settings path points into a temporary folder that goes away with it.
class SettingsKeptAside {
 public:
  SettingsKeptAside() {
    if (aside_.isValid()) {
      QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, aside_.path());
      QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, aside_.path());
    }
  }
  ~SettingsKeptAside() {
    const QString standard =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, standard);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, standard);
  }
  SettingsKeptAside(const SettingsKeptAside&) = delete;
  SettingsKeptAside& operator=(const SettingsKeptAside&) = delete;

 private:
  QTemporaryDir aside_;
};

class SystemDesktopServices final : public DesktopServices {
 public:
  void open_url(const QString& url) override { QDesktopServices::openUrl(QUrl(url)); }

  QString pick_folder(QWidget* owner, const QString& title) override {
    const SettingsKeptAside no_settings_file;
    return QFileDialog::getExistingDirectory(owner, title, QDir::homePath(),
                                             QFileDialog::ShowDirsOnly);
  }

  QString program_folder() override { return QCoreApplication::applicationDirPath(); }

  void show_message_box(QWidget* owner, const QString& text, const QString& caption) override {
    make_message_box(owner, text, caption)->exec();
  }

  void show_failure_box(QWidget* owner, const QString& summary, const QString& details,
                        const QString& caption) override {
    FailureBox box(summary, details, caption,
                   available_screen_height(owner) - kWindowFrameAllowance, owner);
    box.exec();
  }

 private:
  // The window manager's title bar and borders around the box, which its height leaves
  // out.
  static constexpr int kWindowFrameAllowance = 48;
};

}  // namespace

std::unique_ptr<QMessageBox> make_message_box(QWidget* owner, const QString& text,
                                              const QString& caption) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::Information, caption, text, QMessageBox::Ok,
                                           owner);
  box->button(QMessageBox::Ok)->setText(QString::fromUtf8("确定"));
  return box;
}

std::unique_ptr<DesktopServices> make_system_desktop_services() {
  return std::make_unique<SystemDesktopServices>();
}

}  // namespace qqalbum
