#include "app/qt_event_pump.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <utility>
#include <vector>

namespace qqalbum {

namespace {

// Longest sleep between two looks at `done()`: a safety net in case a wake-up is
// missed; wake() normally ends the sleep at once.
constexpr std::chrono::milliseconds kLongestSleep{50};

// Longest sleep of a background wait between two looks at its give-up test, which is
// raised without waking anyone.
constexpr std::chrono::milliseconds kGiveUpPoll{100};

bool is_user_input(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Holds back the user input that the window system delivers to a window while a
// hold is on, and hands it on later in arrival order. Only events sent to a window (a
// QWindow, where the window system's input arrives) are held; what a window passes
// on to its widgets when the input is delivered goes through untouched. Input held
// when the pump shuts down is dropped: it was meant for a window that is closing.
class QtEventPump::InputHold final : public QObject {
 public:
  explicit InputHold(const std::atomic<bool>& shut_down) : shut_down_(shut_down) {
    deliver_later_.setSingleShot(true);
    deliver_later_.setInterval(0);
    QObject::connect(&deliver_later_, &QTimer::timeout, this, [this] { deliver(); });
    if (QCoreApplication::instance() != nullptr) {
      QCoreApplication::instance()->installEventFilter(this);
    }
  }
  ~InputHold() override {
    if (QCoreApplication::instance() != nullptr) {
      QCoreApplication::instance()->removeEventFilter(this);
    }
  }
  InputHold(const InputHold&) = delete;
  InputHold& operator=(const InputHold&) = delete;

  void begin_hold() { ++depth_; }

  void end_hold() {
    --depth_;
    // Held input must not wait for a dispatch point that may never come: when nothing
    // else delivers it first, the event loop does once no hold is on.
    if (depth_ == 0 && !held_.empty()) {
      deliver_later_.start();
    }
  }

  // Sends the held input to its windows, oldest first; nothing while a hold is on.
  void deliver() {
    if (depth_ > 0) {
      return;
    }
    std::vector<Held> held = std::exchange(held_, {});
    if (shut_down_.load()) {
      return;
    }
    for (Held& one : held) {
      if (!one.window.isNull()) {
        QCoreApplication::sendEvent(one.window.data(), one.event.get());
      }
    }
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (depth_ == 0 || !watched->isWindowType() || !is_user_input(event->type())) {
      return false;
    }
    held_.push_back({QPointer<QObject>(watched), std::unique_ptr<QEvent>(event->clone())});
    return true;
  }

 private:
  struct Held {
    QPointer<QObject> window;
    std::unique_ptr<QEvent> event;
  };
  const std::atomic<bool>& shut_down_;
  int depth_ = 0;
  std::vector<Held> held_;
  QTimer deliver_later_;
};

QtEventPump::QtEventPump()
    : window_thread_(std::this_thread::get_id()),
      dispatcher_(QAbstractEventDispatcher::instance(QThread::currentThread())),
      input_hold_(std::make_unique<InputHold>(shut_down_)) {}

QtEventPump::~QtEventPump() = default;

void QtEventPump::dispatch_pending() {
  if (!on_window_thread()) {
    return;
  }
  input_hold_->deliver();
  if (shut_down_.load()) {
    return;
  }
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtEventPump::dispatch_pending_except_input() {
  if (shut_down_.load() || !on_window_thread()) {
    return;
  }
  input_hold_->begin_hold();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  input_hold_->end_hold();
}

bool QtEventPump::wait_until(const std::function<bool()>& done, Clock::time_point deadline) {
  if (!on_window_thread()) {
    return wait_in_background(done, deadline);
  }
  input_hold_->deliver();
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

bool QtEventPump::wait_in_background(const std::function<bool()>& done,
                                     Clock::time_point deadline) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(background_mutex_);
  while (!done()) {
    if (shut_down_.load()) {
      return false;
    }
    const auto test = give_up_.find(self);
    if (test != give_up_.end() && test->second()) {
      return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    background_wake_.wait_until(lock, std::min(deadline, now + kGiveUpPoll));
  }
  return true;
}

void QtEventPump::wake() {
  if (dispatcher_ != nullptr) {
    dispatcher_->wakeUp();
  }
  // Taking the lock orders the notify after a waiter's look at done(), so a wake-up
  // that follows a worker's "done" store is never lost.
  { const std::lock_guard<std::mutex> lock(background_mutex_); }
  background_wake_.notify_all();
}

void QtEventPump::shut_down() {
  shut_down_.store(true);
  wake();
}

QtEventPump::GiveUpScope::GiveUpScope(QtEventPump& pump, std::function<bool()> give_up)
    : pump_(pump) {
  const std::lock_guard<std::mutex> lock(pump_.background_mutex_);
  std::function<bool()>& slot = pump_.give_up_[std::this_thread::get_id()];
  outer_ = std::exchange(slot, std::move(give_up));
}

QtEventPump::GiveUpScope::~GiveUpScope() {
  const std::lock_guard<std::mutex> lock(pump_.background_mutex_);
  const auto self = pump_.give_up_.find(std::this_thread::get_id());
  if (outer_) {
    self->second = std::move(outer_);
  } else {
    pump_.give_up_.erase(self);
  }
}

}  // namespace qqalbum
