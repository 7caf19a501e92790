#pragma once
// Every text the album download engine shows, in one place: status texts, the two
// message boxes and their caption, and the progress text. UTF-8.

#include <string>

namespace qqalbum {

// Caption of both message boxes.
inline constexpr const char* kMessageCaption = "友情提示";
// Message box: the save folder does not exist.
inline constexpr const char* kNoSaveFolderText = "图片保存路径不存在，请重新选择!";
// Message box: neither the album-name nor the album-ID folder can be used.
inline constexpr const char* kNoAlbumFolderText = "相册下载失败，请确认一下路径选择是否正确!";
// Status: the album is password-protected.
inline constexpr const char* kPasswordAlbumText = "错误：相册图片下载失败!!该相册是加密的";
// Status: the album is for its owner only.
inline constexpr const char* kOwnerOnlyAlbumText = "错误：相册图片下载失败!!该相册只允许主人查看";
// Status: no photo-list server, or an empty photo list reply.
inline constexpr const char* kDownloadFailedText = "错误：相册图片下载失败!!";
// Status: the run stopped at a Stop click (the trailing blank belongs to it).
inline constexpr const char* kDownloadStoppedText = "已停止下载!! ";
// Status: every photo of the list was tried.
inline constexpr const char* kDownloadDoneText = "相册下载完成!!";

// "下载信息：  共有照片" + total + "张  当前下载第" + ordinal + "张  ", numbers in plain
// decimal; any values, negative ones included.
inline std::string progress_text(int total, int ordinal) {
  return "下载信息：  共有照片" + std::to_string(total) + "张  当前下载第" +
         std::to_string(ordinal) + "张  ";
}

}  // namespace qqalbum
