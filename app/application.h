#pragma once
// Start-up and exit of the program, shared by its executables.

#include <QLocale>
#include <QTranslator>
#include <functional>
#include <memory>

#include "catalogue/service_hosts.h"

namespace qqalbum {

class MainWindow;

// The language of the window and of Qt's own words in it: the system's, or Chinese
// (China) when the system names none ("C", "POSIX", nothing set), since the window's
// own texts are Chinese.
QLocale window_language(const QLocale& system = QLocale::system());

// Qt's own translations (dialogs, text box menus, standard buttons, command-line help)
// for `language`, installed into the running application for as long as the result
// lives; null when Qt has none for it (Qt then speaks English) or there is no
// application object.
std::unique_ptr<QTranslator> install_qt_translations(const QLocale& language);

// Runs once the window is shown, before the event loop starts (tools drive the window
// from here, e.g. with timers).
using WindowShown = std::function<void(MainWindow&)>;

// Sets up the globals (released at exit), the Qt application and its event pump,
// shows the main window against `hosts` and dispatches events until it is closed;
// the event loop's exit code. Closing the window ends every running wait at once.
int run_album_downloader(int argc, char** argv, const ServiceHosts& hosts,
                         const WindowShown& on_shown = {});

}  // namespace qqalbum
