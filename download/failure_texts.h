#pragma once
// The window's words for a failure: one short Chinese cause per FailureKind, and the
// lines that name a failed photo or album with its cause. The core reports kinds; these
// texts are the one table the window turns them into (the CLI keeps its English reason
// lines). UTF-8.

#include <string>
#include <string_view>

#include "download/failure_kind.h"

namespace qqalbum {

// The short cause of a failure of `kind` ("磁盘空间不足", "连接超时"); for http_status it
// is "HTTP " + `http_status` ("HTTP 404"), or a general server error text when the status
// is 0 or out of the HTTP range. Never empty: none and other give a general failure text.
std::string failure_cause_text(FailureKind kind, long http_status = 0);

// A failed photo as the window lists it: 相册「album」 照片「photo」：cause. `photo` is the
// photo's name, or its ID when the name is empty; names are shown as they are.
std::string photo_failure_text(std::string_view album, std::string_view photo_name,
                               std::string_view photo_id, FailureKind kind, long http_status = 0);

// A whole album that failed (its list, its folder): 相册「album」：cause, with no photo.
std::string album_failure_text(std::string_view album, FailureKind kind, long http_status = 0);

}  // namespace qqalbum
