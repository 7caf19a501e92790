#include "app/account_run.h"

#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>

#include "app/main_window.h"
#include "app/qt_event_pump.h"
#include "net/event_pump.h"

namespace qqalbum {

namespace {

// The status line and the progress bar change at most this often.
constexpr std::chrono::milliseconds kRefreshInterval{100};

}  // namespace

void AccountTally::albums_listed(const std::vector<std::pair<std::string, int>>& public_albums) {
  albums_ = static_cast<int>(public_albums.size());
  for (const auto& [album_id, claimed] : public_albums) {
    const int count = std::max(claimed, 0);
    claims_.emplace(album_id, count);
    known_ += count;
  }
}

void AccountTally::album_skipped() {
  ++skipped_;
}

void AccountTally::album_failed(const std::string& album_id, const std::string& name,
                                const std::string& reason, FailureKind kind, long http_status) {
  ++albums_begun_;
  known_ -= take_claim(album_id);
  add_failure({name, "", reason, kind, http_status, true});
}

void AccountTally::album_started(int album, const std::string& album_id, const std::string& name,
                                 int total) {
  ++albums_begun_;
  known_ += std::max(total, 0) - take_claim(album_id);
  names_[album] = name;
}

void AccountTally::photo(int album, const PhotoEnd& end) {
  switch (end.status) {
    case PhotoStatus::saved:
      ++counts_.saved;
      counts_.bytes += end.bytes;
      return;
    case PhotoStatus::present:
      ++counts_.present;
      return;
    case PhotoStatus::failed:
      ++counts_.failed;
      break;
  }
  const auto name = names_.find(album);
  add_failure({name == names_.end() ? std::string() : name->second,
               end.name.empty() ? end.id : end.name, end.reason, end.kind, end.http_status, false});
}

int AccountTally::photos_known() const {
  const long long known = std::max<long long>(known_, photos_done());
  return static_cast<int>(std::min<long long>(known, INT_MAX));
}

void AccountTally::add_failure(AccountFailure failure) {
  ++failures_total_;
  if (failure.kind == FailureKind::none) failure.kind = FailureKind::other;
  if (failure.kind != FailureKind::http_status) failure.http_status = 0;
  // A hostile server can answer with many statuses: past kHttpCausesMax of them, the
  // rest share one cause without a status.
  const auto same = [&](const FailureCause& c) {
    return c.kind == failure.kind && c.http_status == failure.http_status;
  };
  if (failure.kind == FailureKind::http_status && failure.http_status != 0 &&
      std::none_of(causes_.begin(), causes_.end(), same) &&
      std::count_if(causes_.begin(), causes_.end(), [](const FailureCause& c) {
        return c.kind == FailureKind::http_status;
      }) >= kHttpCausesMax) {
    failure.http_status = 0;
  }
  auto cause = std::find_if(causes_.begin(), causes_.end(), same);
  if (cause == causes_.end()) {
    causes_.push_back({failure.kind, failure.http_status, 0, 0, {}});
    cause = causes_.end() - 1;
  }
  ++(failure.whole_album ? cause->albums : cause->photos);
  if (static_cast<int>(cause->first.size()) < kFailuresKeptPerCause) {
    cause->first.push_back(std::move(failure));
  }
}

int AccountTally::take_claim(const std::string& album_id) {
  const auto claim = claims_.find(album_id);
  if (claim == claims_.end()) {
    return 0;
  }
  const int count = claim->second;
  claims_.erase(claim);
  return count;
}

// The observer on the worker thread: every call becomes a queued call to the runner on
// the window thread, with copies of its arguments. Handles are counted here, since
// album_started must answer on the worker thread.
class AccountRunner::Forwarder final : public AccountObserver {
 public:
  explicit Forwarder(AccountRunner& runner) : runner_(runner) {}

  void album_skipped(const std::string& /*album_id*/, const std::string& /*name*/,
                     const std::string& /*reason*/) override {
    runner_.post([&runner = runner_] { runner.tally_.album_skipped(); });
  }
  void album_failed(const std::string& album_id, const std::string& name, const std::string& reason,
                    FailureKind kind, long http_status) override {
    runner_.post([&runner = runner_, album_id, name, reason, kind, http_status] {
      runner.tally_.album_failed(album_id, name, reason, kind, http_status);
    });
  }
  int album_started(const std::string& album_id, const std::string& name,
                    const std::string& /*folder*/, int total) override {
    const int album = next_album_++;
    runner_.post([&runner = runner_, album, album_id, name, total] {
      runner.tally_.album_started(album, album_id, name, total);
    });
    return album;
  }
  void photo(int album, const PhotoEnd& end) override {
    runner_.post([&runner = runner_, album, end] { runner.tally_.photo(album, end); });
  }
  void album_finished(int /*album*/) override {}

 private:
  AccountRunner& runner_;
  int next_album_ = 0;
};

AccountRunner::AccountRunner(AccountSettings settings, AccountCatalogue catalogue,
                             ProgressCallback progress, FinishedCallback finished, QObject* parent)
    : QObject(parent), progress_(std::move(progress)), finished_(std::move(finished)) {
  refresh_.setInterval(kRefreshInterval);
  connect(&refresh_, &QTimer::timeout, this, [this] {
    if (dirty_) {
      dirty_ = false;
      progress_();
    }
  });
  refresh_.start();

  // The window's pump, when it is the Qt one, lets a stopped run's requests give up at
  // once; the blocking default has no window to close and ends them at their limits.
  QtEventPump* const pump = dynamic_cast<QtEventPump*>(&current_event_pump());
  const auto stopped = [this] { return stop_.load(); };
  AccountCatalogue wrapped;
  wrapped.albums = [this, pump, stopped, inner = std::move(catalogue.albums)] {
    std::optional<QtEventPump::GiveUpScope> scope;
    if (pump != nullptr) scope.emplace(*pump, stopped);
    std::optional<std::vector<AlbumRow>> rows = inner();
    if (rows) {
      std::vector<std::pair<std::string, int>> public_albums;
      for (const AlbumRow& row : *rows) {
        if (row.privacy == AlbumPrivacy::public_album) {
          public_albums.emplace_back(row.album_id, photo_total_from_text(row.photo_count));
        }
      }
      post([this, listed = std::move(public_albums)] { tally_.albums_listed(listed); });
    }
    return rows;
  };
  wrapped.photos = [pump, stopped, inner = std::move(catalogue.photos)](const std::string& id) {
    std::optional<QtEventPump::GiveUpScope> scope;
    if (pump != nullptr) scope.emplace(*pump, stopped);
    return inner(id);
  };

  // The run's lists give up and retry as its photos do.
  wrapped.follow_settings = std::move(catalogue.follow_settings);

  worker_ = std::thread([this, settings = std::move(settings), wrapped = std::move(wrapped)] {
    Forwarder forwarder(*this);
    const AccountOutcome outcome =
        run_account_download(settings, wrapped, forwarder, [this] { return !stop_.load(); });
    post([this, outcome] { finish(outcome); });
  });
}

AccountRunner::~AccountRunner() {
  stop();
  if (worker_.joinable()) {
    worker_.join();
  }
}

void AccountRunner::stop() {
  stop_.store(true);
  // A request of the run that waits in the pump looks at its give-up test now.
  current_event_pump().wake();
}

void AccountRunner::post(std::function<void()> step) {
  // Queued even when called on the window thread, so the order of the calls holds.
  QMetaObject::invokeMethod(
      this,
      [this, step = std::move(step)] {
        step();
        changed();
      },
      Qt::QueuedConnection);
}

void AccountRunner::finish(const AccountOutcome& outcome) {
  // The end text replaces the progress line at once, so a pending refresh is dropped.
  refresh_.stop();
  running_ = false;
  finished_(outcome);
}

}  // namespace qqalbum
