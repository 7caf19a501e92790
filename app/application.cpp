#include "app/application.h"

#include <QApplication>
#include <QLibraryInfo>

#include "app/desktop_services.h"
#include "app/globals.h"
#include "app/main_window.h"
#include "app/qt_event_pump.h"

namespace qqalbum {

QLocale window_language(const QLocale& system) {
  if (system.language() == QLocale::C) {
    return QLocale(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
  }
  return system;
}

std::unique_ptr<QTranslator> install_qt_translations(const QLocale& language) {
  if (QCoreApplication::instance() == nullptr) {
    return nullptr;
  }
  auto translator = std::make_unique<QTranslator>();
  // qt_<language> pulls in qtbase_<language>, where the widgets' words are.
  if (!translator->load(language, QStringLiteral("qt"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator.get())) {
    return nullptr;
  }
  return translator;
}

int run_album_downloader(int argc, char** argv, const ServiceHosts& hosts,
                         const WindowShown& on_shown) {
  start_up_globals();
  QApplication application(argc, argv);
  const QLocale language = window_language();
  QLocale::setDefault(language);
  const std::unique_ptr<QTranslator> qt_words = install_qt_translations(language);

  QtEventPump pump;
  ScopedEventPump installed(pump);
  const auto services = make_system_desktop_services();
  int exit_code = 0;
  {
    MainWindow window(hosts, *services);
    // Closing ends every wait at once, so handlers still running unwind and the
    // event loop can return.
    QObject::connect(&window, &MainWindow::closing, &window, [&pump] { pump.shut_down(); });
    window.show();
    if (on_shown) {
      on_shown(window);
    }
    exit_code = QApplication::exec();
  }
  return exit_code;
}

}  // namespace qqalbum
