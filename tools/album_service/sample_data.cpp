/*
 * Builds a fixed table of sample accounts and turns it into route replies, album-list and
 * photo-list XML replies, and picture specs for the local album service. make_accounts builds the
 * table once, and callers look accounts up by their `qq` string. Lists are assembled as UTF-8 text
 * and converted as a whole to the account's declared charset. Picture paths carry an album key
 * rather than an ID, so picture lookups match that key in the account's charset. Album IDs shaped
 * "bench-N-S" skip the table and yield generated blob lists for any `qq`, known or not.
 */
#include "tools/album_service/sample_data.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <tuple>

#include "text/encoding.h"
#include "tools/album_service/album_service.h"

namespace qqalbum::sim {
namespace {

// Largest bench album the service lists, and largest blob it announces.
constexpr int kMaxBenchPhotos = 100000;
// 2^40 bytes, i.e. 1 TiB; parse_bench_album rejects a larger S.
constexpr std::int64_t kMaxBenchBytes = std::int64_t{1} << 40;

// 32-bit FNV-1a: XOR in each byte, then multiply. The same text always gives the same value, so a
// picture's seed, and with it its colours, is stable across runs.
std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (const char c : text) {
    // The cast to unsigned char keeps non-ASCII bytes (UTF-8 or GBK) from sign-extending into the
    // hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

SamplePhoto photo(std::string name, std::string id, int width = 320, int height = 240) {
  SamplePhoto p;
  p.name = std::move(name);
  p.id = std::move(id);
  p.width = width;
  p.height = height;
  return p;
}

SampleAlbum album(std::string id, std::string name, std::string description,
                  std::vector<SamplePhoto> photos) {
  SampleAlbum a;
  // Copied before `id` is moved on the next line; reversing the two would leave the key as a
  // moved-from string.
  a.key = id;
  a.id = std::move(id);
  a.name = std::move(name);
  a.description = std::move(description);
  // Taken from the real photo count before `photos` is moved, e.g. five photos give "5". Callers
  // overwrite it where the list should claim a different number.
  a.count_text = std::to_string(photos.size());
  a.photos = std::move(photos);
  return a;
}

// Two ordinary photos, for albums whose point lies elsewhere.
std::vector<SamplePhoto> two_photos(const std::string& prefix) {
  // IDs are the prefix plus "p1"/"p2", e.g. "h02p1", so they stay distinct between albums.
  return {photo("正常一", prefix + "p1", 160, 120), photo("正常二", prefix + "p2", 160, 120)};
}

SampleAccount sample_account() {
  SampleAccount account;
  account.qq = kSampleQq;

  // Photos one and four share the name "湖边" but have different IDs.
  SampleAlbum scenery = album("V13Rf0a12bcD", "风景", "春天的风景",
                              {photo("湖边", "NDN0sggyMjM0ODU1Mjk", 640, 480),
                               photo("山顶日出", "NDN0sggyMjM0ODU1MzA", 480, 360),
                               photo("林间小路", "NDN0sggyMjM0ODU1MzE", 320, 240),
                               photo("湖边", "NDN0sggyMjM0ODU1MzI", 640, 480),
                               photo("晚霞", "NDN0sggyMjM0ODU1MzM", 240, 320)});

  SampleAlbum diary = album("V13Rf0a12bcE", "私密日记", "",
                            {photo("第一页", "NDN0sggyMjM0ODU2MDE", 160, 120),
                             photo("第二页", "NDN0sggyMjM0ODU2MDI", 160, 120),
                             photo("第三页", "NDN0sggyMjM0ODU2MDM", 160, 120)});
  diary.cover_query = "?need_pass=1";

  SampleAlbum mine = album("V13Rf0a12bcF", "仅自己可见", "只给自己看",
                           {photo("自拍", "NDN0sggyMjM0ODU3MDE", 240, 320),
                            photo("书桌", "NDN0sggyMjM0ODU3MDI", 320, 240)});
  mine.cover_query = "?only_me=1";

  SampleAlbum family = album("V13Rf0a12bcG", "家人", "二〇二三年的全家福，在老家院子里拍的",
                             {photo("全家福", "NDN0sggyMjM0ODU4MDE", 640, 480),
                              photo("奶奶和我", "NDN0sggyMjM0ODU4MDI", 480, 360)});

  // Both words in the cover URL: the password test comes first.
  SampleAlbum locked =
      album("V13Rf0a12bcH", "两把锁", "", {photo("门", "NDN0sggyMjM0ODU5MDE", 160, 120)});
  locked.cover_query = "?need_pass=1&only_me=1";

  account.albums = {scenery, diary, mine, family, locked};
  // album_list_reply compares this index with each album's position, so "<total>" is written just
  // before albums[2].
  account.other_element_at = 2;  // "<total>" between the second and the third album
  return account;
}

SampleAccount utf8_account() {
  SampleAccount account;
  account.qq = kUtf8Qq;
  account.charset = Charset::utf8;

  SampleAlbum travel = album("V2utf8Trip", "旅行", "去了<北京>和上海",
                             {photo("长城", "NDU0dXRmOFRyaXAx", 640, 480),
                              photo("天坛 & 祈年殿", "NDU0dXRmOFRyaXAy", 480, 360),
                              photo("故宫", "NDU0dXRmOFRyaXAz", 320, 240)});
  // The description holds "<" and ">" and the second photo's name holds "&". Outside CDATA these
  // would make the list ill-formed XML, because element() does not escape text.
  travel.description_in_cdata = true;
  travel.photos[1].name_in_cdata = true;

  // The face is a character GBK cannot hold: it reads as "?" after conversion.
  SampleAlbum food = album(
      "V2utf8Food", "笑脸😀", "好吃的",
      {photo("饺子", "NDU0dXRmOEZvb2Qx", 320, 240), photo("笑😀", "NDU0dXRmOEZvb2Qy", 160, 120)});

  account.albums = {travel, food};
  return account;
}

SampleAccount hostile_account() {
  SampleAccount account;
  account.qq = kHostileQq;

  std::string long_name;
  // 150 characters of three bytes each in UTF-8, i.e. 450 bytes before conversion.
  for (int i = 0; i < 150; ++i) long_name += "长";  // 300 bytes in GBK

  SamplePhoto no_url = photo("缺网址", "h01p12", 160, 120);
  // pic_element writes only the first three children (name, desc, width), so this photo has no
  // URL.
  no_url.child_count = 3;
  SamplePhoto no_id = photo("缺ID", "h01p13", 160, 120);
  // Nine children: everything but the final `<id>`.
  no_id.child_count = 9;
  std::vector<SamplePhoto> hostile_photos = {photo("../x", "h01p01", 160, 120),
                                             photo("/etc/x", "h01p02", 160, 120),
                                             photo("a\\b", "h01p03", 160, 120),
                                             photo("..", "h01p04", 160, 120),
                                             photo("", "h01p05", 160, 120),
                                             photo(long_name, "h01p06", 160, 120),
                                             photo("a\x01"
                                                   "b",
                                                   "h01p07", 160, 120),
                                             photo("a:b?", "h01p08", 160, 120),
                                             photo("同名", "h01p09", 160, 120),
                                             photo("同名", "h01p10", 160, 120),
                                             photo("", "", 160, 120),
                                             no_url,
                                             no_id,
                                             photo(".", "h01p14", 160, 120),
                                             photo("", "../h01p15", 160, 120)};

  SampleAlbum forbidden = album("h01", "a:b?", "Windows 不允许的字符", hostile_photos);
  SampleAlbum up = album("h02", "../evil", "", two_photos("h02"));
  SampleAlbum absolute = album("h03", "/etc/x", "", two_photos("h03"));
  SampleAlbum backslash = album("h04", "a\\b", "", two_photos("h04"));
  SampleAlbum dotdot = album("h05", "..", "", two_photos("h05"));
  SampleAlbum dot = album("h06", ".", "", two_photos("h06"));
  SampleAlbum empty = album("h07", "", "", two_photos("h07"));
  SampleAlbum longer = album("h08", long_name, "", two_photos("h08"));
  SampleAlbum same1 = album("h09", "同名相册", "第一个", two_photos("h09"));
  SampleAlbum same2 = album("h10", "同名相册", "第二个", two_photos("h10"));
  // Both ID and name are unusable as folder names; picture paths still work because the key is
  // replaced with "h11" below.
  SampleAlbum both = album("../h11", "x/y", "名字和ID都不能当文件夹名", two_photos("h11"));
  both.key = "h11";
  SampleAlbum blanks = album("h12", "   ", "只有空格", two_photos("h12"));
  // The count has a leading space. parse_int uses from_chars, which rejects leading whitespace, so
  // " 007" does not parse as a number here. The photo list still reports 2.
  blanks.count_text = " 007";
  SampleAlbum short_element = album("h13", "缺字段", "", two_photos("h13"));
  // The album element keeps only id, name and cover: no createtime, desc or num.
  short_element.child_count = 3;
  SampleAlbum no_number = album("h14", "数量不是数字", "", two_photos("h14"));
  no_number.count_text = "abc";

  account.albums = {forbidden, up,    absolute, backslash, dotdot, dot,           empty,
                    longer,    same1, same2,    both,      blanks, short_element, no_number};
  return account;
}

// gb2312 lists whose photo and cover URLs hold Chinese characters: the pictures are
// found only at the GBK bytes of those paths.
SampleAccount gbk_url_account() {
  SampleAccount account;
  account.qq = kGbkUrlQq;
  SampleAlbum photos =
      album("gbkurl", "照片", "中文地址",
            {photo("照片一", "gbkurl1", 200, 150), photo("照片二", "gbkurl2", 150, 200)});
  // A key in Chinese characters: cover and photo paths carry it, and album_list_reply converts
  // them to GBK with the rest of the list.
  photos.key = "照片";
  account.albums = {photos};
  return account;
}

// Names some platform cannot hold although they look harmless (device names, a
// trailing dot), and long names that every platform holds.
SampleAccount reserved_names_account() {
  SampleAccount account;
  account.qq = kReservedQq;
  std::string long_name;
  for (int i = 0; i < 80; ++i) long_name += "长";  // 240 bytes in UTF-8
  SampleAlbum device =
      album("r01", "CON", "设备名",
            {photo("nul", "r01p1", 160, 120), photo("COM1", "r01p2", 160, 120),
             photo("aux.txt", "r01p3", 160, 120), photo("正常", "r01p4", 160, 120),
             photo(long_name, "r01p5", 160, 120), photo(long_name, "r01p6", 160, 120)});
  SampleAlbum dot = album("r02", "风景.", "结尾是点", two_photos("r02"));
  account.albums = {device, dot};
  return account;
}

std::vector<SampleAccount> make_accounts() {
  SampleAccount no_route;
  no_route.qq = kNoRouteQq;
  no_route.routed = false;

  SampleAccount empty_list;
  empty_list.qq = kEmptyListQq;

  SampleAccount not_xml;
  not_xml.qq = kNotXmlQq;
  // "<br>" stays open, so "</p>" closes the wrong element: not XML for the parser.
  not_xml.raw_album_list =
      "<html><head><title>出错了</title></head><body><p>服务器繁忙，请稍后再试<br></p>"
      "</body></html>\n";

  // Accounts of blob albums for the command-line downloader's benchmark and tests.
  SampleAccount bench;
  bench.qq = kBenchQq;
  // Twenty albums "bench-50-204800-01" through "-20". The trailing tag gives each album's photos
  // URLs of their own (see photo_list_reply).
  for (int i = 1; i <= 20; ++i) {
    // Appended, not prefixed: GCC 12 takes a literal put before a temporary string
    // for an overlapping copy under the fortified build (-Wrestrict).
    std::string number(i < 10 ? 1 : 0, '0');
    // For i = 7 the one padding zero gives "07"; for i = 12 there is no padding and it stays "12".
    number += std::to_string(i);
    SampleAlbum a = album("bench-50-204800-" + number, "相册" + number, "", {});
    // Set by hand because the photo vector is empty, which would otherwise give "0". The photos
    // come from parse_bench_album, not from the table.
    a.count_text = "50";
    bench.albums.push_back(a);
  }
  SampleAccount large;
  large.qq = kLargeQq;
  // These IDs have only two dashes, so their photos are untagged. The numbers in each ID are what
  // photo_list_reply serves, e.g. 10000 photos of 10240 bytes.
  for (const auto& [id, name, count] : {std::tuple{"bench-100-204800", "一百张", "100"},
                                        std::tuple{"bench-1-8388608", "大照片", "1"},
                                        std::tuple{"bench-10000-10240", "一万张", "10000"},
                                        std::tuple{"bench-1000-20480", "一千张", "1000"},
                                        std::tuple{"bench-100-1048576", "百张大图", "100"}}) {
    SampleAlbum a = album(id, name, "", {});
    a.count_text = count;
    large.albums.push_back(a);
  }

  return {sample_account(), utf8_account(),    hostile_account(),        no_route, empty_list,
          not_xml,          gbk_url_account(), reserved_names_account(), bench,    large};
}

const std::vector<SampleAccount>& accounts() {
  // A function-local static: built once on first call, with thread-safe initialisation. Pointers
  // returned by the find functions therefore stay valid for the rest of the program.
  static const std::vector<SampleAccount> table = make_accounts();
  return table;
}

std::string declaration(Charset charset) {
  // Any charset other than utf8 is declared gb2312.
  return charset == Charset::utf8 ? "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                  : "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n";
}

std::string content_type(Charset charset) {
  return charset == Charset::utf8 ? "text/xml; charset=utf-8" : "text/xml; charset=GB2312";
}

std::string in_charset(const std::string& utf8, Charset charset) {
  // For gb2312 accounts the text goes through utf8_to_ansi. A character GBK cannot hold comes out
  // as "?" (see the food album).
  return charset == Charset::utf8 ? utf8 : utf8_to_ansi(utf8);
}

std::string element(const std::string& name, const std::string& text, bool cdata = false) {
  // The text is inserted as it stands, with no escaping, either way.
  if (cdata) return "<" + name + "><![CDATA[" + text + "]]></" + name + ">";
  return "<" + name + ">" + text + "</" + name + ">";
}

std::string photo_path(const std::string& qq, const std::string& key, int n) {
  // Builds "/photo/<qq>/<key>/<n>.jpg" with a 1-based n. photo_picture receives the key and n
  // parsed back from such a path.
  return "/photo/" + qq + "/" + key + "/" + std::to_string(n) + ".jpg";
}

std::string cover_path(const std::string& qq, const std::string& key) {
  return "/cover/" + qq + "/" + key + ".jpg";
}

// The ten children of one photo, in the order the program reads them by position.
std::string pic_element(const SamplePhoto& p, int width, int height, const std::string& url,
                        std::int64_t size, const std::string& owner, int child_count) {
  const std::string children[10] = {element("name", p.name, p.name_in_cdata),
                                    "<desc></desc>",
                                    element("width", std::to_string(width)),
                                    element("url", url),
                                    element("height", std::to_string(height)),
                                    element("uploadtime", "2023-05-01 10:00:00"),
                                    element("size", std::to_string(size)),
                                    element("owner", owner),
                                    element("type", "1"),
                                    element("id", p.id)};
  std::string out = "<pic>\n";
  // child_count cuts the list from the end. Values of 10 or more give every child; values of 0 or
  // less give an empty `<pic>`.
  for (int i = 0; i < child_count && i < 10; ++i) out += "  " + children[i] + "\n";
  return out + "</pic>\n";
}

bool parse_int(std::string_view text, std::int64_t& value) {
  // Empty text is rejected up front: from_chars would fail on it anyway, and this makes the rule
  // explicit.
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x" and " 12" fail. A leading minus parses, and
  // parse_bench_album rejects negative values.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

const SampleAccount* find_account(const std::string& qq) {
  for (const SampleAccount& account : accounts()) {
    // Linear scan; the first account with that number wins.
    if (account.qq == qq) return &account;
  }
  return nullptr;
}

const SampleAlbum* find_album(const SampleAccount& account, const std::string& album_id) {
  for (const SampleAlbum& a : account.albums) {
    if (a.id == album_id) return &a;
  }
  return nullptr;
}

const SampleAlbum* find_album_by_key(const SampleAccount& account, const std::string& key) {
  // A picture path holds the key in the bytes the account's lists sent it in.
  for (const SampleAlbum& a : account.albums) {
    // The key is converted before comparing. For the gb2312 account with key "照片", the path
    // carries GBK bytes, and those match only the converted key, not the UTF-8 one.
    if (in_charset(a.key, account.charset) == key) return &a;
  }
  return nullptr;
}

std::string route_reply(const std::string& qq, const std::string& host) {
  const SampleAccount* account = find_account(qq);
  std::string reply = "<GetRoute>\n<uin>" + qq + "</uin>\n";
  if (account != nullptr && account->routed) {
    // The same host is sent in both `<p>` and `<s>`.
    reply += "<p>" + host + "</p><s>" + host + "</s>\n";
  } else {
    reply += "<error>no route for this account</error>\n";
  }
  return reply + "</GetRoute>\n";
}

Reply album_list_reply(const std::string& qq, const std::string& picture_base) {
  const SampleAccount* account = find_account(qq);
  // A default Reply has found == false.
  if (account == nullptr || !account->routed) return {};
  if (!account->raw_album_list.empty()) {
    // The raw list is always sent as GB2312 HTML, whatever the account's charset.
    return {true, "text/html; charset=GB2312", utf8_to_ansi(account->raw_album_list)};
  }

  std::string xml = declaration(account->charset) + "<albums>\n";
  for (std::size_t i = 0; i < account->albums.size(); ++i) {
    // For -1, or for an index at or past the album count, no `<total>` is written.
    if (static_cast<int>(i) == account->other_element_at) {
      xml += element("total", std::to_string(account->albums.size())) + "\n";
    }
    const SampleAlbum& a = account->albums[i];
    const std::string children[6] = {
        element("id", a.id),
        element("name", a.name),
        element("cover", picture_base + cover_path(qq, a.key) + a.cover_query),
        element("createtime", "1680321600"),
        element("desc", a.description, a.description_in_cdata),
        element("num", a.count_text)};
    xml += "<album>\n";
    // Children are dropped from the end, as in pic_element.
    for (int c = 0; c < a.child_count && c < 6; ++c) xml += "  " + children[c] + "\n";
    xml += "</album>\n";
  }
  xml += "</albums>\n";
  // The cover URLs, names and descriptions are all converted together with the rest of the list.
  return {true, content_type(account->charset), in_charset(xml, account->charset)};
}

Reply photo_list_reply(const std::string& qq, const std::string& album_id,
                       const std::string& picture_base,
                       const std::function<std::int64_t(const std::string&)>& picture_size) {
  int bench_count = 0;
  std::int64_t bench_bytes = 0;
  // Checked before any account lookup, so a bench ID gives a list even for an unknown `qq`.
  if (parse_bench_album(album_id, bench_count, bench_bytes)) {
    std::string xml = declaration(Charset::gb2312) + "<photos>\n" +
                      element("total", std::to_string(bench_count)) + "\n";
    const std::string url = picture_base + "/blob/" + std::to_string(bench_bytes) + ".jpg?n=";
    // A tagged album's photos name it in their URLs, so that every photo of an account
    // has a URL of its own.
    const bool tagged = std::count(album_id.begin(), album_id.end(), '-') > 2;
    const std::string tag = tagged ? "&a=" + album_id : std::string();
    for (int n = 1; n <= bench_count; ++n) {
      const std::string number = std::to_string(n);
      // Width and height are written as 0. Each photo's URL ends with its number and any tag, e.g.
      // ".../blob/204800.jpg?n=3&a=bench-50-204800-07".
      xml += pic_element(photo("p" + number, "bench" + number), 0, 0, url + number + tag,
                         bench_bytes, qq, 10);
    }
    return {true, content_type(Charset::gb2312), xml + "</photos>\n"};
  }

  const SampleAccount* account = find_account(qq);
  const SampleAlbum* a = account != nullptr ? find_album(*account, album_id) : nullptr;
  if (a == nullptr) return {};

  std::string xml = declaration(account->charset) + "<photos>\n" +
                    element("total", std::to_string(a->photos.size())) + "\n";
  for (std::size_t i = 0; i < a->photos.size(); ++i) {
    const SamplePhoto& p = a->photos[i];
    // picture_size receives the path without picture_base. The caller thus sizes the same path
    // photo_picture later serves.
    const std::string path = photo_path(qq, a->key, static_cast<int>(i) + 1);
    xml += pic_element(p, p.width, p.height, picture_base + path, picture_size(path), qq,
                       p.child_count);
  }
  xml += "</photos>\n";
  return {true, content_type(account->charset), in_charset(xml, account->charset)};
}

std::optional<PictureSpec> photo_picture(const std::string& qq, const std::string& key, int n) {
  const SampleAccount* account = find_account(qq);
  const SampleAlbum* a = account != nullptr ? find_album_by_key(*account, key) : nullptr;
  // n is 1-based: n = 0 or n past the photo count gives nullopt.
  if (a == nullptr || n < 1 || n > static_cast<int>(a->photos.size())) return std::nullopt;
  const SamplePhoto& p = a->photos[n - 1];
  // The seed hashes the key as received, GBK bytes included, so different photos get different
  // colours.
  return PictureSpec{p.width, p.height, fnv1a(qq + "/" + key + "/" + std::to_string(n))};
}

std::optional<PictureSpec> cover_picture(const std::string& qq, const std::string& key) {
  const SampleAccount* account = find_account(qq);
  if (account == nullptr || find_album_by_key(*account, key) == nullptr) return std::nullopt;
  // Covers are always 100×100. Their seed has its own "cover/" prefix, so it differs from the seed
  // of any photo path.
  return PictureSpec{100, 100, fnv1a("cover/" + qq + "/" + key)};
}

std::string album_page() {
  // The page shows the percent-decoded URL fragment. Setting it through textContent means any
  // markup in the fragment appears as plain text.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>相册</title></head>\n"
         "<body><h1>QQ相册</h1><p id=\"where\"></p>\n"
         "<script>document.getElementById('where').textContent = "
         "decodeURIComponent(location.hash.substring(1));</script>\n"
         "</body></html>\n";
}

bool parse_bench_album(const std::string& album_id, int& count, std::int64_t& bytes) {
  constexpr std::string_view prefix = "bench-";
  const std::string_view id = album_id;
  // Outputs are left untouched on every false return; they are written only after all checks pass.
  if (id.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = id.substr(prefix.size());
  const auto dash = rest.find('-');
  // "bench-5" has no second dash and is rejected.
  if (dash == std::string_view::npos) return false;
  // An optional "-<tag>" after the size tells albums of the same shape apart.
  std::string_view size = rest.substr(dash + 1);
  // For "bench-50-204800-07", rest is "50-204800-07" and size starts as "204800-07". It is cut
  // here to "204800", giving 50 photos of 204800 bytes each.
  if (const auto tag = size.find('-'); tag != std::string_view::npos) size = size.substr(0, tag);
  std::int64_t n = 0;
  std::int64_t s = 0;
  if (!parse_int(rest.substr(0, dash), n) || !parse_int(size, s)) return false;
  // The bounds keep the count within int range for the cast below, and within the announced blob
  // size.
  if (n < 0 || n > kMaxBenchPhotos || s < 0 || s > kMaxBenchBytes) return false;
  count = static_cast<int>(n);
  bytes = s;
  return true;
}

}  // namespace qqalbum::sim
