#include "download/album_download.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "catalogue/photo_list.h"
#include "download/download_texts.h"
#include "download/file_fetcher.h"
#include "download/naming_rules.h"
#include "download/photo_archive.h"
#include "download/photo_transfer.h"
#include "download/transfer_limits.h"

namespace qqalbum {

namespace {

namespace fs = std::filesystem;

// The fetcher writes a photo first under its file name plus its temporary suffix.
constexpr std::size_t kTempNameReserve = kTempSuffixMax;

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The end of a run that got past the checks: its last status text, buttons back to idle.
void finish_run(DownloadUi& ui, const char* status) {
  ui.set_status_text(status);
  ui.set_running(false);
}

// Checks that come before the run touches anything: the save folder must exist and
// the album must be public. false after telling the user why; nothing has changed.
bool may_start(const AlbumJob& job, DownloadUi& ui) {
  std::error_code ec;
  if (!fs::exists(job.save_folder, ec)) {
    ui.show_message_box(kNoSaveFolderText, kMessageCaption);
    return false;
  }
  if (job.privacy == AlbumPrivacy::password_protected) {
    ui.set_status_text(kPasswordAlbumText);
    return false;
  }
  if (job.privacy == AlbumPrivacy::owner_only) {
    ui.set_status_text(kOwnerOnlyAlbumText);
    return false;
  }
  return true;
}

// The account folder and in it the first album folder candidate that stands as a
// folder afterwards (created when missing, used unchanged when there); "" when none.
std::string make_album_folder(const AlbumJob& job) {
  const std::optional<std::string> account_folder =
      account_folder_path(job.save_folder, job.qq_number);
  if (!account_folder) return {};
  std::error_code ec;
  fs::create_directory(*account_folder, ec);
  for (const std::string& name : album_folder_candidates(job.album_name, job.album_id)) {
    // An empty name stands for the account folder itself.
    const std::string folder = join_path(*account_folder, name);
    fs::create_directory(folder, ec);
    if (is_folder(folder)) return folder;
  }
  return {};
}

// A path in `folder` for `base` (one that fits, photo_base_that_fits) where nothing
// exists yet: base + ".jpg", else base + R + ".jpg" with R drawn until free; "" when no
// free name turned up.
std::string free_photo_path(const std::string& folder, const std::string& base, std::mt19937& rng) {
  const std::string name = free_photo_name(
      base, [&folder](const std::string& file) { return path_taken(join_path(folder, file)); },
      rng);
  return name.empty() ? std::string() : join_path(folder, name);
}

std::mt19937 seeded_generator() {
  std::random_device device;
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::seed_seq seed{device(), device(), static_cast<unsigned>(ticks),
                     static_cast<unsigned>(static_cast<unsigned long long>(ticks) >> 32)};
  return std::mt19937(seed);
}

// The keep-going poll of one photo fetch: runs the window's repaint and close events
// (user input stays queued) and tells the fetcher whether to go on. A Stop click taken
// at the dispatch point before the fetch lets this photo finish, as a click always
// does; a close, or a stop raised during the fetch, aborts it.
FetchKeepGoing keep_going_while_fetching(DownloadUi& ui) {
  const bool stop_raised_before = ui.stop_requested();
  return [&ui, stop_raised_before] {
    ui.dispatch_pending_events_except_input();
    if (ui.window_closing()) return false;
    return stop_raised_before || !ui.stop_requested();
  };
}

// Saves one photo under a free name in `folder`; when a file came to stand under the
// chosen name during the fetch, that file is kept and the photo is fetched again under
// a new free name. Nothing is reported: a photo that fails is passed over.
void save_photo(FetchSession& session, const PhotoEntry& photo, const std::string& folder,
                const std::string& base, std::mt19937& rng, DownloadUi& ui) {
  if (photo.url.empty()) return;
  for (int fetch = 0; fetch < kMaxNameTakenTries; ++fetch) {
    const std::string path = free_photo_path(folder, base, rng);
    if (path.empty()) return;
    const int result =
        download_file(session, photo.url, path, {}, std::nullopt, keep_going_while_fetching(ui));
    if (result != kFetchNameTaken || ui.window_closing()) return;
  }
}

// The photo loop: every photo in list order, the stop flag checked before each, the
// window's events dispatched once before each fetch. A photo that fails is passed
// over. Returns the status text the run ends with.
const char* save_photos(const std::vector<PhotoEntry>& photos, const std::string& album_folder,
                        const AlbumJob& job, DownloadUi& ui) {
  const NameBy name_by = job.name_by_photo_name ? NameBy::photo_name : NameBy::photo_id;
  std::mt19937 rng = seeded_generator();
  // The photos of one album come from the same few servers: keep their connections.
  FetchSession session;
  for (const PhotoEntry& photo : photos) {
    if (ui.stop_requested()) return kDownloadStoppedText;
    // A name no file can hold falls back to the ID, then to a number from the photo's
    // key, as the account download names it.
    const std::string base =
        photo_base_that_fits(photo, name_by, archive_key(photo, 1), kTempNameReserve);
    ui.set_status_text(progress_text(job.photo_total, photo.ordinal));
    ui.dispatch_pending_events();

    // The name is chosen after the dispatch: a run nested there may have taken it.
    save_photo(session, photo, album_folder, base, rng, ui);
  }
  return kDownloadDoneText;
}

}  // namespace

void download_album(const ServiceHosts& hosts, const AlbumJob& job, DownloadUi& ui) {
  if (!may_start(job, ui)) return;

  ui.set_running(true);
  ui.set_stop_requested(false);

  // A list that does not parse gives no photos: the run then ends at once, "done".
  const PhotoList list = fetch_photo_list(hosts, job.qq_number, job.album_id);
  if (list.status == PhotoListStatus::no_server || list.status == PhotoListStatus::empty_reply) {
    return finish_run(ui, kDownloadFailedText);
  }

  const std::string album_folder = make_album_folder(job);
  if (album_folder.empty()) {
    ui.show_message_box(kNoAlbumFolderText, kMessageCaption);
    ui.set_running(false);
    return;
  }

  finish_run(ui, save_photos(list.photos, album_folder, job, ui));
}

}  // namespace qqalbum
