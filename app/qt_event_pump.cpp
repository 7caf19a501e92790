#include "app/qt_event_pump.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <algorithm>

namespace qqalbum {

namespace {

// Longest sleep between two looks at `done()`: a safety net in case a wake-up is
// missed; wake() normally ends the sleep at once.
constexpr std::chrono::milliseconds kLongestSleep{50};

}  // namespace

QtEventPump::QtEventPump()
    : dispatcher_(QAbstractEventDispatcher::instance(QThread::currentThread())) {}

void QtEventPump::dispatch_pending() {
  if (shut_down_.load()) {
    return;
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtEventPump::dispatch_pending_except_input() {
  if (shut_down_.load()) {
    return;
  }
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

bool QtEventPump::wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  // A timer that keeps the sleep below from outlasting the deadline.
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.start(kLongestSleep);

  for (;;) {
    if (shut_down_.load()) {
      return false;
    }
    if (done()) {
      return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    tick.setInterval(std::clamp(left, std::chrono::milliseconds{1}, kLongestSleep));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

void QtEventPump::wake() {
  if (dispatcher_ != nullptr) {
    dispatcher_->wakeUp();
  }
}

void QtEventPump::shut_down() {
  shut_down_.store(true);
  wake();
}

}  // namespace qqalbum
