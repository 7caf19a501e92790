#pragma once
// The texts the window shows beyond its control captions: status texts, menu items,
// folder dialog titles and the album list's column headers, all UTF-8. The download
// engine's own texts live in download/download_texts.h; the captions stay with the
// fixed layout in main_window.cpp.

#include <string>

#include "catalogue/album_list.h"
#include "download/download_texts.h"
#include "download/failure_texts.h"

namespace qqalbum {

// Status pane while an album list loads.
inline constexpr const char* kLoadingText = "相册载入中......";

// Status pane after a load: "载入完成!   共有相册" + row count + "个".
inline std::string loaded_text(int row_count) {
  return "载入完成!   共有相册" + std::to_string(row_count) + "个";
}

// Status pane when an album list was refused whole (it names more albums than a list
// may hold): the list shown before stays; `cause` is the short text of why.
inline std::string album_list_refused_text(const std::string& cause) {
  return "错误：相册列表未载入!!" + cause;
}

// Why an album list load kept the list shown before, in short words: the stage that
// failed, and the reply's status where one came; "" for none.
inline std::string album_load_failure_cause(AlbumLoadFailure failure, long http_status) {
  switch (failure) {
    case AlbumLoadFailure::none:
    case AlbumLoadFailure::given_up:
      return "";
    case AlbumLoadFailure::route_unreachable:
      return "相册路由查询失败";
    case AlbumLoadFailure::no_album_server:
      if (http_status == 0 || (http_status >= 200 && http_status <= 299)) {
        return "找不到该QQ号的相册（路由未给出服务器）";
      }
      return "相册路由服务器出错（" + failure_cause_text(FailureKind::http_status, http_status) +
             "）";
    case AlbumLoadFailure::list_unreachable:
      return "相册列表获取失败";
    case AlbumLoadFailure::list_empty:
      if (http_status == 404) return "找不到该QQ号的相册（HTTP 404）";
      if (http_status >= 200 && http_status <= 299) return "相册列表服务器的回复是空的";
      return "相册列表服务器出错（" + failure_cause_text(FailureKind::http_status, http_status) +
             "）";
    case AlbumLoadFailure::list_too_long:
      return failure_cause_text(FailureKind::list_too_long);
  }
  return failure_cause_text(FailureKind::list_failed);
}

// Status pane when 停止下载 or Esc ended an album list load: the list shown before stays.
inline constexpr const char* kLoadStoppedText = "相册载入已停止，列表未变";

// The list's popup menu: its title, its two described items and the account item.
inline constexpr const char* kAlbumMenuTitle = "相册下载";
inline constexpr const char* kDownloadMenuItem = "下载相册";
inline constexpr const char* kOpenPageMenuItem = "浏览器中打开";
inline constexpr const char* kDownloadAllMenuItem = "下载全部相册";

// Status pane while an account download runs: album `album` of `albums`, `done`
// photos of `known`, with the saved and failed ones; plain decimal, any values.
inline std::string account_progress_text(int album, int albums, int done, int known, int saved,
                                         int failed) {
  return "下载全部相册：第 " + std::to_string(album) + "/" + std::to_string(albums) +
         " 个相册  照片 " + std::to_string(done) + "/" + std::to_string(known) + "  已保存 " +
         std::to_string(saved) + " 张  失败 " + std::to_string(failed) + " 张";
}

// The progress line without its album part, for when the whole one does not fit the
// pane: the photos, the saved and the failed ones.
inline std::string account_progress_short_text(int done, int known, int saved, int failed) {
  return "下载全部相册：照片 " + std::to_string(done) + "/" + std::to_string(known) + "  已保存 " +
         std::to_string(saved) + " 张  失败 " + std::to_string(failed) + " 张";
}

// The shortest progress line: photos, saved and failed only, without the heading.
inline std::string account_progress_shortest_text(int done, int known, int saved, int failed) {
  return "照片 " + std::to_string(done) + "/" + std::to_string(known) + "  已保存 " +
         std::to_string(saved) + "  失败 " + std::to_string(failed) + " 张";
}

// The counts that end an account download's status text; the photos never started
// ("未下载") only when there are some.
inline std::string account_counts_text(int saved, int present, int failed, int skipped_albums,
                                       int not_tried = 0) {
  std::string text = "已保存 " + std::to_string(saved) + " 张  已有 " + std::to_string(present) +
                     " 张  失败 " + std::to_string(failed) + " 张  ";
  if (not_tried > 0) text += "未下载 " + std::to_string(not_tried) + " 张  ";
  return text + "跳过 " + std::to_string(skipped_albums) + " 个相册";
}

// Status pane when every public album of the account was tried.
inline std::string account_done_text(int saved, int present, int failed, int skipped_albums) {
  return "全部相册下载完成!!  " + account_counts_text(saved, present, failed, skipped_albums);
}

// What failed: "986 张照片", "2 个相册", "2 个相册和 986 张照片".
inline std::string failed_what_text(int failed, int failed_albums) {
  std::string what;
  if (failed_albums > 0) what = std::to_string(failed_albums) + " 个相册";
  if (failed_albums > 0 && failed > 0) what += "和 ";
  if (failed > 0 || failed_albums == 0) what += std::to_string(failed) + " 张照片";
  return what;
}

// Status pane when every public album was tried but `failed` photos or
// `failed_albums` whole albums failed: it says so first, then the other counts, the
// photos never started among them when there are some.
inline std::string account_ended_text(int saved, int present, int failed, int failed_albums,
                                      int skipped_albums, int not_tried = 0) {
  std::string text = "全部相册下载结束，有 " + failed_what_text(failed, failed_albums) +
                     "失败  已保存 " + std::to_string(saved) + " 张  已有 " +
                     std::to_string(present) + " 张  ";
  if (not_tried > 0) text += "未下载 " + std::to_string(not_tried) + " 张  ";
  return text + "跳过 " + std::to_string(skipped_albums) + " 个相册";
}

// Status pane when Stop or closing the window ended an account download (the album
// download's stop text, then the counts, the photos never started among them).
inline std::string account_stopped_text(int saved, int present, int failed, int skipped_albums,
                                        int not_tried = 0) {
  return kDownloadStoppedText +
         account_counts_text(saved, present, failed, skipped_albums, not_tried);
}

// Status pane when a full disk ended an account download: no photo started after the
// first that could not be written; the counts say how many were never started.
inline std::string account_disk_full_text(int saved, int present, int failed, int skipped_albums,
                                          int not_tried) {
  return "错误：磁盘已满，下载已中止!!  " +
         account_counts_text(saved, present, failed, skipped_albums, not_tried);
}

// After an account download's end text when its photos are named by ID and some were
// already there (under any name): those are not saved again under their ID.
inline constexpr const char* kPresentKeptByIdNote = "（已有的照片保留原文件，不按照片ID另存）";

// The failure box's line on the photos never started, and why: the disk filled
// (`disk_full`), else a stop; "" when there are none.
inline std::string not_tried_line(int not_tried, bool disk_full) {
  if (not_tried <= 0) return "";
  return "另有 " + std::to_string(not_tried) + " 张照片未下载：" +
         (disk_full ? "磁盘已满，之后的照片没有开始下载" : "下载已停止");
}

// Status pane when the save folder cannot take an account download (read-only, no
// permission, not a folder): nothing started; `cause` is the short text of why.
inline std::string account_folder_unusable_text(const std::string& cause) {
  return "错误：全部相册下载未开始!!" + cause;
}

// Status pane when the account's album list could not be fetched, or the transfers
// could not be set up: nothing was downloaded.
inline constexpr const char* kAccountListFailedText = "错误：全部相册下载失败!!无法载入相册列表";
inline constexpr const char* kAccountEngineFailedText = "错误：全部相册下载失败!!无法开始传输";

// The failure box at the end of an account download. Its first line: what failed.
inline std::string failures_heading_text(int failed, int failed_albums) {
  return "有 " + failed_what_text(failed, failed_albums) + "下载失败，原因如下：";
}
// One cause with its count: "磁盘空间不足：986 张", "无法获取列表：2 个相册".
inline std::string failure_cause_line(const std::string& cause, int photos, int albums) {
  std::string count;
  if (albums > 0) count = std::to_string(albums) + " 个相册";
  if (albums > 0 && photos > 0) count += "、";
  if (photos > 0 || albums == 0) count += std::to_string(photos) + " 张";
  return cause + "：" + count;
}
// The line that sums the causes past the ones listed.
inline std::string other_causes_line(int photos, int albums) {
  return failure_cause_line("其他原因", photos, albums);
}
// The last line of the box's text: where the failures themselves are.
inline std::string failure_details_note(int kept_per_cause) {
  return "每种原因的前 " + std::to_string(kept_per_cause) + " 个失败见「显示详细信息」。";
}
// In the details, after the listed failures of one cause: the ones left out.
inline std::string more_failures_text(int more) {
  return "……另有 " + std::to_string(more) + " 个未列出";
}

// Title of the save-folder dialog, and the one used when a caller gives none.
inline constexpr const char* kChooseSaveFolderTitle = "请选择一个相册图片保存的路径：";
inline constexpr const char* kChooseFolderDefaultTitle = "请选择文件夹路径";

// Column headers of the album list, in column order.
inline constexpr const char* kAlbumNameHeader = "相册名称";
inline constexpr const char* kAlbumDescriptionHeader = "相册简介";
inline constexpr const char* kPhotoCountHeader = "相片数量";
inline constexpr const char* kAlbumIdHeader = "相册ID";

}  // namespace qqalbum
