#pragma once
// What kind of failure ended a photo, an album or a run, as the core reports it: the
// front ends turn a kind into their own words (the window into a short Chinese text,
// the CLI into an English line with the detail), so none of them parses a reason text.
// The English `reason` strings stay beside the kind for the detail (file names, libcurl's
// text); the kind alone decides how a failure is grouped and worded.

#include <string_view>

namespace qqalbum {

enum class FailureKind {
  none,                // not failed
  disk_full,           // ENOSPC or EDQUOT while writing
  read_only,           // EROFS, EACCES or EPERM on the save folder or a file in it
  out_of_descriptors,  // EMFILE or ENFILE that did not clear
  out_of_memory,       // ENOMEM or ENOBUFS: the machine ran short of memory or buffers
  http_status,         // the server answered with a status that is not a photo (see http_status)
  timed_out,           // a stall, a connect or list time limit
  connection_refused,  // refused or reset by the server, or cut short
  host_not_found,      // the host name did not resolve
  tls_untrusted,       // the server's certificate is not trusted
  tls_failed,          // any other TLS failure
  decoded_too_large,   // a gzip/deflate body past the decode cap
  not_a_photo,         // an empty 2xx, a 204, an HTML or text page where a photo was asked
  list_too_long,       // a list past its entry cap
  list_failed,         // a photo or album list that could not be fetched or read
  no_url,              // a photo without a usable URL
  bad_name,            // a name the file system cannot hold (an album's name and ID alike)
  folder_busy,         // the folder is held by another download
  no_folder,           // the save folder is missing, or is not a folder
  other,               // anything else; the reason text says what
};

// The kind of a failed file-system call's errno: disk_full, read_only,
// out_of_descriptors, out_of_memory, or other for anything else (0 included).
FailureKind failure_kind_from_errno(int error_number);

// The kind of a libcurl result code (CURLcode as an int): timed_out, connection_refused,
// host_not_found, tls_untrusted, tls_failed, disk_full for a write error that was the
// disk's, out_of_memory, other for the rest; none for CURLE_OK.
FailureKind failure_kind_from_curl(int curl_code);

// failure_kind_from_curl with the errno of the transfer's last failed socket call
// (CURLINFO_OS_ERRNO, 0 when none): a connect, send or receive that failed for the
// machine's limits (EMFILE, ENFILE, ENOMEM, ENOBUFS) is that limit's kind, never the
// server's refusal.
FailureKind failure_kind_from_curl(int curl_code, long os_errno);

// A stable lower_snake_case name of the kind ("disk_full"), for JSON lines and logs;
// never empty.
std::string_view failure_kind_name(FailureKind kind);

}  // namespace qqalbum
