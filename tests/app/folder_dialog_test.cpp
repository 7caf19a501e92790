// The save-folder button with the system's own folder dialog, offscreen: the dialog is
// answered from a timer, and the home folder (pointed at an empty temporary folder
// before Qt starts) must stay empty, since the program keeps no settings.

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_services.h"
#include "app/main_window.h"
#include "tests/support/temp_dir.h"

using namespace qqalbum;
namespace fs = std::filesystem;

namespace {

// The empty home folder of this run; set in main() before Qt reads the environment.
testing::TempDir* home = nullptr;

std::vector<std::string> entries_under(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    found.push_back(fs::relative(it->path(), root).string());
  }
  return found;
}

}  // namespace

class FolderDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void choose_button_with_the_system_dialog_data() {
    QTest::addColumn<QString>("answer");  // the folder the dialog is accepted in; "" cancels
    QTest::addColumn<QString>("stored");  // the box afterwards; "" keeps the start folder
    const QString sep = QDir::separator();
    QTest::newRow("the root") << QString("/") << sep;
    QTest::newRow("a folder") << QDir::tempPath()
                              << QDir::toNativeSeparators(QDir::tempPath()) + sep;
    QTest::newRow("cancel") << QString() << QString();
  }

  void choose_button_with_the_system_dialog() {
    QFETCH(QString, answer);
    QFETCH(QString, stored);
    const auto services = make_system_desktop_services();
    MainWindow window(ServiceHosts{"127.0.0.1:9", "127.0.0.1:9"}, *services);
    window.show();
    const QString before = window.编辑框_保存路径->text();

    bool answered = false;
    QTimer answer_dialog;
    connect(&answer_dialog, &QTimer::timeout, &window, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || answered) return;
      answered = true;
      if (answer.isEmpty()) {
        QMetaObject::invokeMethod(dialog, "reject");
      } else {
        dialog->setDirectory(answer);
        QMetaObject::invokeMethod(dialog, "accept");
      }
    });
    answer_dialog.start(20);
    window.按钮_选择目录->click();

    QVERIFY(answered);
    QCOMPARE(window.编辑框_保存路径->text(), stored.isEmpty() ? before : stored);
    const std::vector<std::string> left = entries_under(home->path());
    QVERIFY2(left.empty(), left.empty() ? "" : ("left in the home folder: " + left[0]).c_str());
  }
};

int main(int argc, char** argv) {
  testing::TempDir empty_home;
  home = &empty_home;
  ::setenv("HOME", empty_home.path().c_str(), 1);
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    ::unsetenv(variable);
  }
  QApplication application(argc, argv);
  FolderDialogTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "folder_dialog_test.moc"
