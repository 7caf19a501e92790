#include "download/album_download.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "catalogue/route_lookup.h"
#include "download/file_fetcher.h"
#include "net/http_client.h"
#include "text/encoding.h"
#include "text/xml_tree.h"

namespace qqalbum {

namespace {

namespace fs = std::filesystem;

constexpr char kSeparator = static_cast<char>(fs::path::preferred_separator);

constexpr const char* kCaption = "友情提示";
constexpr const char* kNoSaveFolderText = "图片保存路径不存在，请重新选择!";
constexpr const char* kNoAlbumFolderText = "相册下载失败，请确认一下路径选择是否正确!";
constexpr const char* kPasswordText = "错误：相册图片下载失败!!该相册是加密的";
constexpr const char* kOwnerOnlyText = "错误：相册图片下载失败!!该相册只允许主人查看";
constexpr const char* kFailedText = "错误：相册图片下载失败!!";
constexpr const char* kStoppedText = "已停止下载!! ";
constexpr const char* kDoneText = "相册下载完成!!";

// A photo file name is base + up to five digits of the random number + ".jpg", and
// the fetcher writes it first under that name plus its temporary suffix.
constexpr std::size_t kRandomDigits = 5;
constexpr std::size_t kExtensionBytes = 4;
constexpr std::size_t kPhotoNameReserve = kRandomDigits + kExtensionBytes + kTempSuffixMax;

constexpr int kRandomMin = 100;
constexpr int kRandomMax = 10000;
// Draws for a free numbered name before the photo is given up; a folder holding
// this many taken numbers for one base name is not worth searching further.
constexpr int kMaxNameDraws = 1000;

std::string trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// `folder` + one separator + `name`; no second separator when `folder` has one.
std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == kSeparator) return folder + name;
  return folder + kSeparator + name;
}

// Anything at `path`, a dangling link included; a path that cannot be examined
// counts as taken so that it is never written.
bool path_taken(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec && status.type() != fs::file_type::not_found) return true;
  return fs::exists(status);
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Value of child `child` of photo node `k`, UTF-8; "" when the photo has no such child.
std::string photo_field(const XmlTree& tree, int k, int child) {
  XmlNode node;
  if (!tree.find_node("<#0/<#" + std::to_string(k) + "/<@" + std::to_string(child), node)) {
    return {};
  }
  return gbk_to_utf8(node.value);
}

// The album folder `name` inside `account_folder`, created when missing; "" when the
// name cannot be a folder name or no folder is there afterwards. An empty name stands
// for the account folder itself.
std::string make_album_folder(const std::string& account_folder, const std::string& name) {
  if (!name.empty() && !name_fits_file_system(name)) return {};
  std::string folder = join(account_folder, name);
  std::error_code ec;
  fs::create_directory(folder, ec);
  return is_folder(folder) ? folder : std::string();
}

// A path in `folder` for `base` where nothing exists yet: base + ".jpg", else
// base + R + ".jpg" with R drawn until free; "" when the name cannot be a file name
// or no free name turned up.
std::string free_photo_path(const std::string& folder, const std::string& base, std::mt19937& rng) {
  if (!name_fits_file_system(base, kPhotoNameReserve)) return {};
  std::string path = join(folder, base + ".jpg");
  if (!path_taken(path)) return path;
  std::uniform_int_distribution<int> draw(kRandomMin, kRandomMax);
  for (int attempt = 0; attempt < kMaxNameDraws; ++attempt) {
    path = join(folder, base + std::to_string(draw(rng)) + ".jpg");
    if (!path_taken(path)) return path;
  }
  return {};
}

std::mt19937 seeded_generator() {
  std::random_device device;
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::seed_seq seed{device(), device(), static_cast<unsigned>(ticks),
                     static_cast<unsigned>(static_cast<unsigned long long>(ticks) >> 32)};
  return std::mt19937(seed);
}

}  // namespace

bool name_fits_file_system(std::string_view name, std::size_t reserved_bytes) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() > kMaxNameBytes || reserved_bytes > kMaxNameBytes - name.size()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

void download_album(const ServiceHosts& hosts, const AlbumJob& job, DownloadUi& ui) {
  {
    std::error_code ec;
    if (!fs::exists(job.save_folder, ec)) {
      ui.show_message_box(kNoSaveFolderText, kCaption);
      return;
    }
  }
  if (job.privacy == AlbumPrivacy::password_protected) {
    ui.set_status_text(kPasswordText);
    return;
  }
  if (job.privacy == AlbumPrivacy::owner_only) {
    ui.set_status_text(kOwnerOnlyText);
    return;
  }

  ui.set_running(true);
  ui.set_stop_requested(false);

  std::string address;
  if (!lookup_album_server(hosts, job.qq_number, kPhotoListServerPattern, address)) {
    ui.set_status_text(kFailedText);
    ui.set_running(false);
    return;
  }
  // The service knows the album by the bytes it sent, which were GBK.
  const std::string reply =
      fetch_with_timeout("http://" + address + "/http_staload.cgi?" + utf8_to_ansi(job.qq_number) +
                         "/" + utf8_to_ansi(job.album_id));
  if (reply.empty()) {
    ui.set_status_text(kFailedText);
    ui.set_running(false);
    return;
  }

  // A reply that does not parse leaves an empty tree, hence no photos.
  XmlTree tree;
  tree.load(reply);
  XmlNode root;
  tree.get_node(0, root);
  const std::vector<int> photo_nodes = root.children;

  // The QQ number is typed by the user as digits; anything else a folder cannot hold
  // gets no account folder, and neither album folder can exist then.
  std::string album_folder;
  if (job.qq_number.empty() || name_fits_file_system(job.qq_number)) {
    const std::string account_folder = job.save_folder + job.qq_number;
    std::error_code ec;
    fs::create_directory(account_folder, ec);
    album_folder = make_album_folder(account_folder, trim_spaces(job.album_name));
    if (album_folder.empty()) album_folder = make_album_folder(account_folder, job.album_id);
  }
  if (album_folder.empty()) {
    ui.show_message_box(kNoAlbumFolderText, kCaption);
    ui.set_running(false);
    return;
  }

  std::mt19937 rng = seeded_generator();
  // The photos of one album come from the same few servers: keep their connections.
  FetchSession session;
  const std::string total_text = std::to_string(job.photo_total);
  int n = 1;
  for (const int k : photo_nodes) {
    if (tree.node_name(k) != "pic") continue;
    if (ui.stop_requested()) {
      ui.set_status_text(kStoppedText);
      ui.set_running(false);
      return;
    }

    std::string base = trim_spaces(photo_field(tree, k, job.name_by_photo_name ? 1 : 10));
    if (base.empty() && job.name_by_photo_name) base = trim_spaces(photo_field(tree, k, 10));
    if (base.empty()) base = std::to_string(n);
    const std::string url = photo_field(tree, k, 4);

    ui.set_status_text("下载信息：  共有照片" + total_text + "张  当前下载第" + std::to_string(n) +
                       "张  ");
    ui.dispatch_pending_events();

    // The name is chosen after the dispatch: a run nested there may have taken it.
    const std::string path = free_photo_path(album_folder, base, rng);
    if (!path.empty() && !url.empty()) download_file(session, url, path);
    ++n;
  }

  ui.set_status_text(kDoneText);
  ui.set_running(false);
}

}  // namespace qqalbum
