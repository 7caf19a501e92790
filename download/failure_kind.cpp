/*
 * Maps errno values and libcurl result codes onto FailureKind, and gives each kind a stable name.
 * The two-argument failure_kind_from_curl first classifies the curl code alone. It then lets the
 * socket errno override the result, but only a connection_refused or other result, and only when
 * that errno means the machine ran out of descriptors or memory. failure_kind_name has a case for
 * every enumerator, plus a fallback after the switch.
 */
#include "download/failure_kind.h"

#include <curl/curl.h>

#include <cerrno>

namespace qqalbum {

// Any errno not listed, 0 included, falls to other; EINTR, for example, gives other.
FailureKind failure_kind_from_errno(int error_number) {
  switch (error_number) {
    case ENOSPC:
    case EDQUOT:
      return FailureKind::disk_full;
    case EROFS:
    case EACCES:
    case EPERM:
      return FailureKind::read_only;
    case EMFILE:
    case ENFILE:
      return FailureKind::out_of_descriptors;
    case ENOMEM:
    case ENOBUFS:
      return FailureKind::out_of_memory;
    default:
      return FailureKind::other;
  }
}

FailureKind failure_kind_from_curl(int curl_code) {
  // The int is cast back to CURLcode so the cases can use libcurl's names; a code that no case
  // lists reaches default and gives other.
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
      return FailureKind::none;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timed_out;
    // A body cut short (CURLE_PARTIAL_FILE) and HTTP/2 stream errors are grouped with failed
    // connects and socket errors as connection_refused.
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FailureKind::connection_refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::host_not_found;
    // Certificate-trust failures are kept apart from the other TLS failures below so that they get
    // a kind of their own.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return FailureKind::tls_untrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return FailureKind::tls_failed;
    case CURLE_OUT_OF_MEMORY:
      return FailureKind::out_of_memory;
    default:
      return FailureKind::other;
  }
}

FailureKind failure_kind_from_curl(int curl_code, long os_errno) {
  const FailureKind kind = failure_kind_from_curl(curl_code);
  // Only these two kinds are open to the errno override; a timeout, DNS or TLS result stays as
  // libcurl reported it. Example: CURLE_COULDNT_CONNECT with os_errno EMFILE gives
  // out_of_descriptors, while with ECONNREFUSED it stays connection_refused.
  if (kind == FailureKind::connection_refused || kind == FailureKind::other) {
    const FailureKind ours = failure_kind_from_errno(static_cast<int>(os_errno));
    // A disk_full or read_only result from the errno is ignored here, so a socket errno never
    // turns into a storage kind.
    if (ours == FailureKind::out_of_descriptors || ours == FailureKind::out_of_memory) {
      return ours;
    }
  }
  return kind;
}

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::none:
      return "none";
    case FailureKind::disk_full:
      return "disk_full";
    case FailureKind::read_only:
      return "read_only";
    case FailureKind::out_of_descriptors:
      return "out_of_descriptors";
    case FailureKind::out_of_memory:
      return "out_of_memory";
    case FailureKind::http_status:
      return "http_status";
    case FailureKind::timed_out:
      return "timed_out";
    case FailureKind::connection_refused:
      return "connection_refused";
    case FailureKind::host_not_found:
      return "host_not_found";
    case FailureKind::tls_untrusted:
      return "tls_untrusted";
    case FailureKind::tls_failed:
      return "tls_failed";
    case FailureKind::decoded_too_large:
      return "decoded_too_large";
    case FailureKind::not_a_photo:
      return "not_a_photo";
    case FailureKind::list_too_long:
      return "list_too_long";
    case FailureKind::list_failed:
      return "list_failed";
    case FailureKind::no_url:
      return "no_url";
    case FailureKind::bad_name:
      return "bad_name";
    case FailureKind::folder_busy:
      return "folder_busy";
    case FailureKind::no_folder:
      return "no_folder";
    case FailureKind::other:
      return "other";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "other";
}

}  // namespace qqalbum
