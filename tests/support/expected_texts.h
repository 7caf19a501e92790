#pragma once
// The texts the program shows, as the tests expect them: a copy kept apart from the
// program's own text headers, so that a change there shows up as a failing test.

#include <string>

namespace qqalbum::testing {

// The album download engine's status texts, message boxes and caption.
inline constexpr const char* kCaption = "友情提示";
inline constexpr const char* kDone = "相册下载完成!!";
inline constexpr const char* kStopped = "已停止下载!! ";
inline constexpr const char* kFailed = "错误：相册图片下载失败!!";
inline constexpr const char* kPasswordAlbum = "错误：相册图片下载失败!!该相册是加密的";
inline constexpr const char* kOwnerOnlyAlbum = "错误：相册图片下载失败!!该相册只允许主人查看";
inline constexpr const char* kNoSaveFolder = "图片保存路径不存在，请重新选择!";
inline constexpr const char* kNoAlbumFolder = "相册下载失败，请确认一下路径选择是否正确!";
// The start of every progress text.
inline constexpr const char* kProgressStart = "下载信息：";

// The progress text for photo `n` of an album of `total`.
inline std::string progress(int total, int n) {
  return "下载信息：  共有照片" + std::to_string(total) + "张  当前下载第" + std::to_string(n) +
         "张  ";
}

// The window's status texts while and after an album list loads.
inline constexpr const char* kLoading = "相册载入中......";
inline std::string loaded(int albums) {
  return "载入完成!   共有相册" + std::to_string(albums) + "个";
}
// The status text when an album list names more albums than a list may hold.
inline constexpr const char* kAlbumListTooLong = "错误：相册列表未载入!!列表过长，超出上限";
// The status texts when an album list load kept the list shown before: why.
inline constexpr const char* kLoadRouteFailed = "错误：相册列表未载入!!相册路由查询失败";
inline constexpr const char* kLoadNoAlbumServer =
    "错误：相册列表未载入!!找不到该QQ号的相册（路由未给出服务器）";
inline std::string load_route_status(int status) {
  return "错误：相册列表未载入!!相册路由服务器出错（HTTP " + std::to_string(status) + "）";
}
inline constexpr const char* kLoadListFailed = "错误：相册列表未载入!!相册列表获取失败";
inline constexpr const char* kLoadUnknownAccount =
    "错误：相册列表未载入!!找不到该QQ号的相册（HTTP 404）";
inline constexpr const char* kLoadListEmpty = "错误：相册列表未载入!!相册列表服务器的回复是空的";
inline constexpr const char* kLoadStopped = "相册载入已停止，列表未变";
// The album list's column headers, its popup menu items and the save-folder dialog title.
inline constexpr const char* kColumnHeaders[] = {"相册名称", "相册简介", "相片数量", "相册ID"};
inline constexpr const char* kDownloadMenuItem = "下载相册";
inline constexpr const char* kOpenPageMenuItem = "浏览器中打开";
inline constexpr const char* kSaveFolderTitle = "请选择一个相册图片保存的路径：";

// The popup menu's account item and the account download's texts in the window.
inline constexpr const char* kDownloadAllMenuItem = "下载全部相册";
inline std::string account_progress(int album, int albums, int done, int known, int saved,
                                    int failed) {
  return "下载全部相册：第 " + std::to_string(album) + "/" + std::to_string(albums) +
         " 个相册  照片 " + std::to_string(done) + "/" + std::to_string(known) + "  已保存 " +
         std::to_string(saved) + " 张  失败 " + std::to_string(failed) + " 张";
}
// "未下载" (photos never started) only when there are some.
inline std::string account_counts(int saved, int present, int failed, int skipped,
                                  int not_tried = 0) {
  return "已保存 " + std::to_string(saved) + " 张  已有 " + std::to_string(present) + " 张  失败 " +
         std::to_string(failed) + " 张  " +
         (not_tried > 0 ? "未下载 " + std::to_string(not_tried) + " 张  " : std::string()) +
         "跳过 " + std::to_string(skipped) + " 个相册";
}
inline std::string account_done(int saved, int present, int failed, int skipped) {
  return "全部相册下载完成!!  " + account_counts(saved, present, failed, skipped);
}
// The end text when photos (`failed`) or whole albums (`failed_albums`) failed.
inline std::string account_ended(int saved, int present, int failed, int failed_albums,
                                 int skipped) {
  std::string what;
  if (failed_albums > 0) what = std::to_string(failed_albums) + " 个相册";
  if (failed_albums > 0 && failed > 0) what += "和 ";
  if (failed > 0 || failed_albums == 0) what += std::to_string(failed) + " 张照片";
  return "全部相册下载结束，有 " + what + "失败  已保存 " + std::to_string(saved) + " 张  已有 " +
         std::to_string(present) + " 张  跳过 " + std::to_string(skipped) + " 个相册";
}
inline std::string account_stopped(int saved, int present, int failed, int skipped,
                                   int not_tried = 0) {
  return std::string(kStopped) + account_counts(saved, present, failed, skipped, not_tried);
}
// After an account download's end text when photos are named by ID and some were there.
inline constexpr const char* kPresentKeptById = "（已有的照片保留原文件，不按照片ID另存）";
inline constexpr const char* kAccountListFailed = "错误：全部相册下载失败!!无法载入相册列表";

}  // namespace qqalbum::testing
