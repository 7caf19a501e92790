/*
 * Turns a FailureKind into the window's short Chinese cause, and builds the photo and album
 * failure lines around it. failure_cause_text holds the one switch. photo_failure_text and
 * album_failure_text only wrap its result in the album name, and for a photo the photo's name or
 * ID, so every line shows the same cause wording for a kind.
 */
#include "download/failure_texts.h"

namespace qqalbum {

namespace {

// Used for none (a caller that lost the kind) and other: the detail is in the reason.
constexpr const char* kGeneralFailure = "下载失败";

}  // namespace

std::string failure_cause_text(FailureKind kind, long http_status) {
  switch (kind) {
    // none shares the general text with other, so a caller that lost the kind still gets a
    // non-empty cause.
    case FailureKind::none:
    case FailureKind::other:
      return kGeneralFailure;
    case FailureKind::disk_full:
      return "磁盘空间不足";
    case FailureKind::read_only:
      return "保存文件夹只读或没有写入权限";
    case FailureKind::out_of_descriptors:
      return "打开的文件过多（本机上限）";
    case FailureKind::out_of_memory:
      return "本机内存不足";
    case FailureKind::http_status:
      // Only a status from 100 to 999 is shown with its number, so 404 gives "HTTP 404"; 0 or 1000
      // falls to the general server-error text.
      if (http_status >= 100 && http_status <= 999) {
        return "HTTP " + std::to_string(http_status);
      }
      return "服务器返回错误";
    case FailureKind::timed_out:
      return "连接超时";
    case FailureKind::connection_refused:
      return "连接被拒绝或中断";
    case FailureKind::host_not_found:
      return "找不到服务器";
    case FailureKind::tls_untrusted:
      return "服务器证书不受信任";
    case FailureKind::tls_failed:
      return "安全连接失败";
    case FailureKind::decoded_too_large:
      return "解压后的数据过大";
    case FailureKind::not_a_photo:
      return "服务器返回的不是照片";
    case FailureKind::list_too_long:
      return "列表过长，超出上限";
    case FailureKind::list_failed:
      return "无法获取列表";
    case FailureKind::no_url:
      return "照片没有下载地址";
    case FailureKind::bad_name:
      return "名称无法用作文件名";
    case FailureKind::folder_busy:
      return "文件夹正被另一个下载使用";
    case FailureKind::no_folder:
      return "保存文件夹不存在或不是文件夹";
  }
  // Reached only for a value outside the enumerators, which keeps the result non-empty.
  return kGeneralFailure;
}

std::string photo_failure_text(std::string_view album, std::string_view photo_name,
                               std::string_view photo_id, FailureKind kind, long http_status) {
  std::string text = "相册「";
  text += album;
  text += "」 照片「";
  // An empty name falls back to the ID; when both are empty, the brackets stay empty.
  text += photo_name.empty() ? photo_id : photo_name;
  text += "」：";
  text += failure_cause_text(kind, http_status);
  return text;
}

std::string album_failure_text(std::string_view album, FailureKind kind, long http_status) {
  std::string text = "相册「";
  text += album;
  text += "」：";
  text += failure_cause_text(kind, http_status);
  return text;
}

}  // namespace qqalbum
