#pragma once
// The window's album engine with nothing to show and nothing to stop it, for tests
// that only look at what it leaves on disk.

#include <string>

#include "download/album_download.h"

namespace qqalbum::testing {

class QuietUi final : public DownloadUi {
 public:
  void set_status_text(const std::string&) override {}
  void set_running(bool) override {}
  void show_message_box(const std::string&, const std::string&) override {}
  void dispatch_pending_events() override {}
  bool stop_requested() const override { return false; }
  void set_stop_requested(bool) override {}
};

}  // namespace qqalbum::testing
