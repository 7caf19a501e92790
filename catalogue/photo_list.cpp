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

PhotoList photos_from_reply(const std::string& reply) {
  const ListReply list(reply);
  PhotoList out;
  if (!list.parsed()) {
    out.status = PhotoListStatus::unparsable;
    return out;
  }
  int ordinal = 0;
  for (const int k : list.elements_named("pic")) {
    PhotoEntry photo;
    photo.name = list.child_text(k, kPhotoNameChild);
    photo.url = list.child_bytes(k, kPhotoUrlChild);
    photo.id = list.child_text(k, kPhotoIdChild);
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
  PhotoList out;
  std::string address;
  if (!lookup_album_server(hosts, qq_number, kPhotoListServerPattern, address)) {
    out.status = PhotoListStatus::no_server;
    return out;
  }
  return fetch_photo_list_from(address, qq_number, album_id);
}

PhotoList fetch_photo_list_from(const std::string& photo_server, const std::string& qq_number,
                                const std::string& album_id) {
  PhotoList out;
  const std::string reply = fetch_with_timeout(photo_list_url(photo_server, qq_number, album_id));
  if (reply.empty()) {
    out.status = PhotoListStatus::empty_reply;
    return out;
  }
  return photos_from_reply(reply);
}

}  // namespace qqalbum
