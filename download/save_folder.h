#pragma once
// Whether a save folder can take a download, asked before a run starts, so that a
// read-only or missing folder is said once with its cause instead of as a failure of
// every album and photo. Both front ends ask it.

#include <string>

#include "download/failure_kind.h"

namespace qqalbum {

// none when `path` names a folder (a link to one included) that this process can create
// files in; no_folder when nothing is there, something else than a folder is, or the
// path cannot be followed; read_only when the folder or its file system is read-only or
// does not let this process write or search it; another kind for any other failure of
// the check (failure_kind_from_errno). Leaves nothing behind (an unnamed file that
// vanishes when closed may be made and closed at once).
FailureKind check_save_folder(const std::string& path);

}  // namespace qqalbum
