/*
 * Turns a photo list reply into PhotoEntry values, and fetches that reply over HTTP.
 * fetch_photo_list takes the photo-list server from the account route and passes it to
 * fetch_photo_list_from, which builds the URL with photo_list_url, fetches it and hands any
 * non-empty body to photos_from_reply. photos_from_reply reads each root "pic" element through
 * ListReply by fixed child position. Failures come back as a status with a cause in words, and the
 * HTTP status is written last, after parsing has replaced the whole result.
 */
#include "catalogue/photo_list.h"

#include "catalogue/list_reply.h"
#include "catalogue/route_lookup.h"
#include "net/http_client.h"
#include "text/encoding.h"

namespace qqalbum {

namespace {

// Child positions inside a "pic" element, whatever the children's names.
constexpr int kPhotoNameChild = 1;
constexpr int kPhotoUrlChild = 4;
constexpr int kPhotoIdChild = 10;

}  // namespace

PhotoList photos_from_reply(const std::string& reply, std::size_t max_photos,
                            const std::function<bool()>& keep_going) {
  const ListReply list(reply, keep_going);
  PhotoList out;
  // Drops whatever was gathered so far, so a stopped read never returns a partial list; the lambda
  // hands back a copy of `out`.
  const auto stopped = [&out] {
    out = PhotoList{};
    out.status = PhotoListStatus::unparsable;
    out.stopped = true;
    out.cause = "stopped";
    return out;
  };
  if (!list.parsed()) {
    // A failed parse can come from keep_going stopping the load inside ListReply, so asking again
    // tells a stop apart from a reply that is not XML.
    if (keep_going && !keep_going()) return stopped();
    out.status = PhotoListStatus::unparsable;
    return out;
  }
  int ordinal = 0;
  const std::vector<int> pics = list.elements_named("pic");
  // Checked before any entry is made; with the default cap of SIZE_MAX this never triggers.
  if (pics.size() > max_photos) {
    out.status = PhotoListStatus::unparsable;
    out.too_long = true;
    out.cause = "the photo list names more than " + std::to_string(max_photos) + " photos";
    return out;
  }
  // Exactly as many as there are: a growing vector would hold up to half as many
  // again, and copy them, on the way.
  out.photos.reserve(pics.size());
  for (const int k : pics) {
    // A million entries take seconds to read: a stopped run must not wait for them.
    if (ordinal % XmlTree::kKeepGoingPieces == XmlTree::kKeepGoingPieces - 1 && keep_going &&
        !keep_going()) {
      return stopped();
    }
    PhotoEntry photo;
    // A file name holds any character: a utf-8 reply's name keeps those GBK cannot hold.
    photo.name = list.child_display_text(k, kPhotoNameChild);
    photo.url = list.child_bytes(k, kPhotoUrlChild);
    photo.id = list.child_text(k, kPhotoIdChild);
    // Pre-increment makes the first entry 1, not 0.
    photo.ordinal = ++ordinal;
    out.photos.push_back(std::move(photo));
  }
  return out;
}

std::string photo_list_url(const std::string& address, const std::string& qq_number,
                           const std::string& album_id) {
  return "http://" + address + "/http_staload.cgi?" + utf8_to_ansi(qq_number) + "/" +
         utf8_to_ansi(album_id);
}

PhotoList fetch_photo_list(const ServiceHosts& hosts, const std::string& qq_number,
                           const std::string& album_id) {
  const AccountRoute route = lookup_account_route(hosts, qq_number);
  if (!route.photo_server) {
    PhotoList out;
    out.status = PhotoListStatus::no_server;
    out.cause = route.photo_server_cause;
    return out;
  }
  // The list's cap, fetch options and keep-going test are left at their defaults here.
  return fetch_photo_list_from(*route.photo_server, qq_number, album_id);
}

PhotoList fetch_photo_list_from(const std::string& photo_server, const std::string& qq_number,
                                const std::string& album_id, std::size_t max_photos,
                                const FetchOptions& options,
                                const std::function<bool()>& keep_going) {
  PhotoList out;
  const FetchResult reply =
      fetch_with_cause(photo_list_url(photo_server, qq_number, album_id), options);
  // A status is judged only when the request completed; a failed request's cause is used instead.
  const bool http_error = reply.ok && (reply.status < 200 || reply.status > 299);
  if (reply.body.empty()) {
    out.status = PhotoListStatus::empty_reply;
    // Order of causes: the transport failure first, then a non-2xx status, else a plainly empty
    // body.
    out.cause = !reply.ok    ? reply.cause
                : http_error ? "HTTP " + std::to_string(reply.status)
                             : "the photo list reply is empty";
  } else {
    out = photos_from_reply(reply.body, max_photos, keep_going);
    // A stopped or too-long result already has a cause, so only a plain parse failure gets one
    // here; for example, a 404 whose body does not parse reads "HTTP 404".
    if (out.status == PhotoListStatus::unparsable && out.cause.empty()) {
      out.cause =
          http_error ? "HTTP " + std::to_string(reply.status) : "the photo list reply is not XML";
    }
  }
  // Set after parsing, because photos_from_reply replaces `out` whole.
  out.http_status = reply.status;
  return out;
}

}  // namespace qqalbum
