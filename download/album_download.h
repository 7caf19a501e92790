#pragma once
// The album download engine: from one album row to photo files on disk. It runs on
// the window thread and talks to the window only through DownloadUi. Texts are UTF-8.

#include <string>

#include "catalogue/album_list.h"
#include "catalogue/service_hosts.h"
#include "download/naming_rules.h"

namespace qqalbum {

// Everything a run reads when it starts.
struct AlbumJob {
  std::string qq_number;   // current QQ number: route lookup, photo list, account folder
  std::string album_id;    // photo list request; fallback album folder name
  std::string album_name;  // album folder name
  AlbumPrivacy privacy = AlbumPrivacy::public_album;
  int photo_total = 0;             // shown in the progress text only
  std::string save_folder;         // ends in exactly one separator
  bool name_by_photo_name = true;  // false: files named after the photo ID
};

// What the engine needs from the window.
class DownloadUi {
 public:
  virtual ~DownloadUi() = default;
  // Replaces the status pane text.
  virtual void set_status_text(const std::string& text) = 0;
  // true: start button disabled, stop button enabled; false: the other way round.
  virtual void set_running(bool running) = 0;
  // Modal information box owned by the window; returns when closed.
  virtual void show_message_box(const std::string& text, const std::string& caption) = 0;
  // Runs the window events waiting now (a Stop click lands here).
  virtual void dispatch_pending_events() = 0;
  // Runs the waiting repaint and close events but leaves user input queued (called
  // while a photo is fetched, so a Stop click still lands only between photos); the
  // default runs nothing.
  virtual void dispatch_pending_events_except_input() {}
  // The shared stop flag (also raised when the window is closing).
  virtual bool stop_requested() const = 0;
  // true once the window is closing: a photo being fetched then is aborted even when
  // a Stop click taken before it lets it finish; the default never closes.
  virtual bool window_closing() const { return false; }
  virtual void set_stop_requested(bool requested) = 0;
};

// Runs one album download as a click handler would; everything it has to say goes
// to `ui`. Never writes outside `job.save_folder`; never overwrites an existing file.
// While a photo is fetched the window's repaint and close events run about every
// 100 ms (user input stays queued); a stop raised there, or a close, aborts the photo
// (no file under its name) and the run stops before the next one.
void download_album(const ServiceHosts& hosts, const AlbumJob& job, DownloadUi& ui);

}  // namespace qqalbum
