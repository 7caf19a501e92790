#pragma once
// The texts the window shows beyond its control captions: status texts, menu items,
// folder dialog titles and the album list's column headers, all UTF-8. The download
// engine's own texts live in download/download_texts.h; the captions stay with the
// fixed layout in main_window.cpp.

#include <string>

namespace qqalbum {

// Status pane while an album list loads.
inline constexpr const char* kLoadingText = "相册载入中......";

// Status pane after a load: "载入完成!   共有相册" + row count + "个".
inline std::string loaded_text(int row_count) {
  return "载入完成!   共有相册" + std::to_string(row_count) + "个";
}

// The list's popup menu: its title and its two items.
inline constexpr const char* kAlbumMenuTitle = "相册下载";
inline constexpr const char* kDownloadMenuItem = "下载相册";
inline constexpr const char* kOpenPageMenuItem = "浏览器中打开";

// Title of the save-folder dialog, and the one used when a caller gives none.
inline constexpr const char* kChooseSaveFolderTitle = "请选择一个相册图片保存的路径：";
inline constexpr const char* kChooseFolderDefaultTitle = "请选择文件夹路径";

// Column headers of the album list, in column order.
inline constexpr const char* kAlbumNameHeader = "相册名称";
inline constexpr const char* kAlbumDescriptionHeader = "相册简介";
inline constexpr const char* kPhotoCountHeader = "相片数量";
inline constexpr const char* kAlbumIdHeader = "相册ID";

}  // namespace qqalbum
