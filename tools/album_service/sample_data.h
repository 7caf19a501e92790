#pragma once
// The sample accounts of the local album service and the replies built from them.
// Texts are written here in UTF-8; a reply declared gb2312 is converted to GBK as a
// whole just before it is served.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qqalbum::sim {

// Size of a generated picture and the seed that picks its colours.
struct PictureSpec {
  int width = 0;
  int height = 0;
  std::uint32_t seed = 0;
};

// One photo of a sample album.
struct SamplePhoto {
  std::string name;  // UTF-8
  std::string id;
  int width = 320;
  int height = 240;
  bool name_in_cdata = false;
  int child_count = 10;  // fewer than 10 leaves out the last children (URL from 4 on, ID at 10)
};

// One album of a sample account.
struct SampleAlbum {
  std::string id;
  std::string key;          // album part of picture paths; the ID when that is path-safe
  std::string name;         // UTF-8
  std::string cover_query;  // appended to the cover URL, e.g. "?need_pass=1"
  std::string description;  // UTF-8
  bool description_in_cdata = false;
  std::string count_text;  // photo count as the list states it
  int child_count = 6;     // fewer than 6 leaves out the last children of the element
  std::vector<SamplePhoto> photos;
};

// The reply charset an account's lists are declared in.
enum class Charset { gb2312, utf8 };

// One sample account.
struct SampleAccount {
  std::string qq;
  bool routed = true;  // false: the route reply carries no tags
  Charset charset = Charset::gb2312;
  std::vector<SampleAlbum> albums;
  int other_element_at = -1;   // position among the albums of a non-album child; -1 none
  std::string raw_album_list;  // when not empty: served as the album list, as it stands (UTF-8)
};

// A reply body and its content type; found is false for an unknown path.
struct Reply {
  bool found = false;
  std::string content_type;
  std::string body;
};

// The account with number `qq`; nullptr when there is none.
const SampleAccount* find_account(const std::string& qq);

// The album `album_id` of `account`; nullptr when it has none.
const SampleAlbum* find_album(const SampleAccount& account, const std::string& album_id);

// The album whose picture key is `key`; nullptr when none.
const SampleAlbum* find_album_by_key(const SampleAccount& account, const std::string& key);

// Route reply for `qq`: "<p>host</p><s>host</s>" inside a small document for a routed
// account, the same document without the tags for kNoRouteQq and unknown accounts.
std::string route_reply(const std::string& qq, const std::string& host);

// Album list reply of `qq`, cover URLs starting with `picture_base` ("http://host:port");
// not found for unknown and unrouted accounts.
Reply album_list_reply(const std::string& qq, const std::string& picture_base);

// Photo list reply of album `album_id` of `qq` ("bench-<N>-<S>" lists N blob photos of
// S bytes for any account), photo URLs starting with `picture_base` ("http://host:port");
// not found for an unknown album. `picture_size` gives the byte size of a picture path,
// for the list's size field.
Reply photo_list_reply(const std::string& qq, const std::string& album_id,
                       const std::string& picture_base,
                       const std::function<std::int64_t(const std::string&)>& picture_size);

// The picture of photo `n` (1-based) of the album with key `key`; nullopt when none.
std::optional<PictureSpec> photo_picture(const std::string& qq, const std::string& key, int n);

// The cover picture of the album with key `key`; nullopt when none.
std::optional<PictureSpec> cover_picture(const std::string& qq, const std::string& key);

// A small HTML album page (UTF-8); the account and album travel in the URL fragment.
std::string album_page();

// The "bench-<N>-<S>" album ID, optionally followed by "-<tag>": N photos, S bytes
// each; false when `album_id` is not one.
bool parse_bench_album(const std::string& album_id, int& count, std::int64_t& bytes);

}  // namespace qqalbum::sim
