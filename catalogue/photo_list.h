#pragma once
// The photo list of one album: from a QQ number and an album ID to the photos as
// values, without files or widgets. Names and IDs are UTF-8; URLs keep the reply's
// own bytes.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/service_hosts.h"
#include "net/http_client.h"

namespace qqalbum {

// One "pic" element of a photo list; a field missing from the element is "".
struct PhotoEntry {
  // Photo name (child 1), UTF-8: a utf-8 reply's own characters, those GBK cannot hold
  // included ("笑😀"), else (any other reply, or bytes that are not UTF-8) converted from GBK.
  std::string name;
  std::string url;  // photo URL (child 4), in the reply's own bytes, unchanged
  std::string id;   // photo ID (child 10), UTF-8 as received
  int ordinal = 0;  // 1-based position among the list's "pic" elements

  // Field by field.
  bool operator==(const PhotoEntry&) const = default;
};

// How a photo list request ended.
enum class PhotoListStatus {
  ok,           // the list parsed; it may hold no photos
  no_server,    // the route lookup found no photo-list server ("<s>" tag)
  empty_reply,  // the photo list request gave no bytes (network failure, time-out, empty body)
  unparsable,   // the reply is not XML the tree reads; no photos
};

struct PhotoList {
  PhotoListStatus status = PhotoListStatus::ok;
  std::vector<PhotoEntry> photos;  // document order; empty unless status is ok
  // Why the status is not ok, in words for a message: the route lookup's or the
  // request's failure (libcurl's text, the size cap, the time limit), "HTTP 500", "the
  // photo list reply is empty", "the photo list reply is not XML"; "" when ok. May hold
  // bytes from the service (a host name): print it through a filter.
  std::string cause;
  // true when the list was refused for naming more photos than its cap (unparsable then).
  bool too_long = false;
  // HTTP status of the list reply; 0 when none came. A list that parsed is ok whatever
  // this says (as the window reads it); a caller may refuse one that is not 2xx.
  long http_status = 0;
  // true when the caller's keep-going test stopped the reading of the reply.
  bool stopped = false;
};

// The most "pic" entries the account download takes from one photo list; a list with
// more is refused whole (no album holds nearly as many, and each entry costs memory).
inline constexpr std::size_t kMaxAccountListPhotos = 1'000'000;

// The photos of a photo list reply (raw bytes): one entry per "pic" child of the root
// (exact name), in document order; other children are passed over. ok or unparsable;
// a list of more than `max_photos` entries is unparsable with its cause said, before
// any entry is made. Once `keep_going` (when given; asked every 4096 tags and entries)
// says no, the list is given up: unparsable with `stopped` set and no photos.
PhotoList photos_from_reply(const std::string& reply,
                            std::size_t max_photos = static_cast<std::size_t>(-1),
                            const std::function<bool()>& keep_going = {});

// "http://" + address + "/http_staload.cgi?" + QQ number + "/" + album ID, the two
// UTF-8 values sent in GBK (the bytes the service knows them by), nothing encoded.
std::string photo_list_url(const std::string& address, const std::string& qq_number,
                           const std::string& album_id);

// Looks up the photo-list server ("<s>(.*?)</s>"), fetches the album's photo list and
// reads it; a failure is a status value, never an exception. Blocks the calling
// thread, dispatching events through the event pump while it waits.
PhotoList fetch_photo_list(const ServiceHosts& hosts, const std::string& qq_number,
                           const std::string& album_id);

// The list fetch of fetch_photo_list from a photo-list server already looked up (host,
// optionally ":port"): ok, empty_reply or unparsable, never no_server; at most
// `max_photos` entries (see photos_from_reply). `options` says how the request goes
// (its connections, stall rule and retries); the defaults make the described request.
// `keep_going` stops the reading of the reply as it stops photos_from_reply.
PhotoList fetch_photo_list_from(const std::string& photo_server, const std::string& qq_number,
                                const std::string& album_id,
                                std::size_t max_photos = static_cast<std::size_t>(-1),
                                const FetchOptions& options = {},
                                const std::function<bool()>& keep_going = {});

}  // namespace qqalbum
