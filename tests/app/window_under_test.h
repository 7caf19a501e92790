#pragma once
// One main window set up as the program sets it up, for window tests: fresh globals,
// the Qt event pump installed and shut down when the window closes, and fake desktop
// services. The pump is uninstalled again when the object goes away.

#include <memory>

#include "app/globals.h"
#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "catalogue/service_hosts.h"
#include "net/event_pump.h"
#include "tests/app/fake_desktop_services.h"

namespace qqalbum::testing {

class WindowUnderTest {
 public:
  // Shows a new window talking to `hosts`.
  explicit WindowUnderTest(const ServiceHosts& hosts) {
    start_up_globals();
    install_event_pump(&pump_);
    window_ = std::make_unique<MainWindow>(hosts, desktop_);
    QtEventPump* pump = &pump_;
    QObject::connect(window_.get(), &MainWindow::closing, window_.get(),
                     [pump] { pump->shut_down(); });
    window_->show();
  }

  // Destroys the window before the pump it may still be waiting in.
  ~WindowUnderTest() {
    window_.reset();
    install_event_pump(nullptr);
  }

  WindowUnderTest(const WindowUnderTest&) = delete;
  WindowUnderTest& operator=(const WindowUnderTest&) = delete;

  MainWindow& window() { return *window_; }
  QtEventPump& pump() { return pump_; }
  FakeDesktopServices& desktop() { return desktop_; }

 private:
  QtEventPump pump_;
  FakeDesktopServices desktop_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace qqalbum::testing
