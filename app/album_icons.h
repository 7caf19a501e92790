#pragma once
// The album icon list: three 16x16 pictures drawn by the program, indexed by
// AlbumPrivacy (framed landscape, padlock, person with a green check).

#include <QIcon>
#include <QPixmap>

#include "catalogue/album_list.h"

namespace qqalbum {

// The 16x16 picture of `privacy` on a transparent background; needs a QGuiApplication.
QPixmap draw_album_icon(AlbumPrivacy privacy);

// draw_album_icon as an icon.
QIcon album_icon(AlbumPrivacy privacy);

}  // namespace qqalbum
