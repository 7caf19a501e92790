#pragma once
// A local stand-in of the album service: route replies, album lists, photo lists,
// pictures and the album page, with sample accounts and fault switches. Tests start
// it in-process on a free loopback port; the demo runs it as a program.
//
// URL layout (all on this one server; HOST = "127.0.0.1:<port>", or the advertised
// address when one is set, see set_advertised_host()):
//   GET /GetRoute?UIN=<qq>              route reply "<p>HOST</p><s>HOST</s>" (per account)
//   GET /<qq>/16                        album list XML of the account
//   GET /http_staload.cgi?<qq>/<album>  photo list XML of one album
//   GET /photo/<qq>/<album>/<n>.jpg     photo n (1-based) of an album: real JPEG bytes
//   GET /cover/<qq>/<album>.jpg         cover picture (real JPEG bytes)
//   GET /blob/<bytes>.jpg               a generated JPEG-headed body of exactly <bytes>
//                                       bytes, streamed (not held in memory)
//   GET /portal/albumMain.shtml         a small HTML album page
//   GET /http_staload.cgi?<qq>/bench-<N>-<S>
//                                       photo list of N photos of S bytes each, served
//                                       from /blob/<S>.jpg?n=<i> (any account)
// Photo and cover URLs in lists name another server instead when a picture host is set
// (set_picture_host()).
// Unknown accounts get a route reply without tags; an unknown account's album list, an
// unknown album's photo list and an unknown picture are 404 replies (lists with an
// empty body, pictures with a small HTML page). Every reply closes its connection
// unless keep-alive is on (set_keep_alive()).
// Any URL also takes per-request fault switches in its query, after "&" or "?":
//   qqsim_stall=<ms>[,<times>]  qqsim_status=<code>  qqsim_cut=<bytes>  qqsim_nolength=1
//   qqsim_gzip=1  qqsim_lie_length=<bytes>  qqsim_redirect=<url>  qqsim_cookie=<name=data>
//   qqsim_rawheader=<line>  qqsim_fail=<times>,<status>  qqsim_trickle=<ms>
// (values percent-decoded; see Fault below for their meaning); set_fault() applies the
// same switches to every request whose target starts with a prefix.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/service_hosts.h"

namespace qqalbum::sim {

// One request as the service saw it.
struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  std::string head;    // request line and header lines exactly as received, up to the blank line
  int connection = 0;  // the connection it came on: accepted connections counted from 1
                       // since start()
};

// Fault switches; zero/empty/negative values mean "off". Body faults act on the body
// as sent, that is after gzip.
struct Fault {
  int stall_ms = 0;                // wait this long before answering (ends at once on stop())
  int stall_times = 0;             // with stall_ms: only the first this many requests for the
                                   // same target wait; 0: every one
  int status = 0;                  // answer with this status (and the normal body)
  std::int64_t cut_after = -1;     // announce the full Content-Length, send this many body
                                   // bytes, close the connection
  bool no_content_length = false;  // close-delimited body without Content-Length
  bool gzip = false;               // gzip the body, with Content-Encoding: gzip (a /blob body
                                   // is then compressed on the fly, without Content-Length)
  bool gzip_twice = false;         // with gzip: gzip the gzip stream once more, with
                                   // Content-Encoding: gzip, gzip (switch qqsim_gzip=2)
  int trickle_ms = 0;              // send the body one byte every this many ms, with its
                                   // Content-Length (ends at once on stop())
  std::int64_t lie_length = -1;    // announce this Content-Length, send the real body, close
  std::string redirect_to;         // 302 to this URL, with an empty body
  std::string set_cookie;          // add "Set-Cookie: <value>"
  std::string raw_header;          // add this header line exactly, e.g. "Set-Cookie:sid=abc"
  int fail_times = 0;              // answer the first this many requests for the same
  int fail_status = 0;             // target with this status and an empty body, then normally
};

// Sample account numbers (see sample_data.cpp for their albums).
inline constexpr const char* kSampleQq = "10001";     // public, password, owner-only albums
inline constexpr const char* kUtf8Qq = "10002";       // reply declared utf-8, CDATA values
inline constexpr const char* kHostileQq = "10003";    // hostile and duplicate names
inline constexpr const char* kNoRouteQq = "10004";    // route reply without tags
inline constexpr const char* kEmptyListQq = "10005";  // album list with no albums
inline constexpr const char* kNotXmlQq = "10006";     // album list that is not XML
inline constexpr const char* kGbkUrlQq = "10007";     // gb2312 photo and cover URLs in Chinese
inline constexpr const char* kReservedQq = "10008";   // device names, 240-byte names
inline constexpr const char* kBenchQq = "20001";      // 20 albums of 50 blob photos
inline constexpr const char* kLargeQq = "20002";      // albums of many or large blob photos

class AlbumService {
 public:
  AlbumService();
  ~AlbumService();  // stops the server
  AlbumService(const AlbumService&) = delete;
  AlbumService& operator=(const AlbumService&) = delete;

  // Binds `host`:`port` (0 = a free port) and serves on a background thread;
  // false when it cannot bind (a port in use is not shared) or is already running.
  // It may be started again after stop().
  bool start(const std::string& host = "127.0.0.1", int port = 0);
  // Stops serving and joins; stalled replies end at once. Safe to call twice.
  void stop();

  // The bound port (0 before start).
  int port() const;
  // "<host>:<port>" as given to start() ("127.0.0.1" for "0.0.0.0"); used in every URL
  // the service hands out unless another address is advertised.
  std::string host_port() const;
  // Route server and album page host both set to advertised_host_port().
  ServiceHosts hosts() const;

  // Writes `host_port` (e.g. a relay that forwards to this service) instead of
  // host_port() into every route reply, list URL and hosts(); "" (the default) goes
  // back to host_port(). Takes effect for the next reply; kept across stop()/start().
  void set_advertised_host(const std::string& host_port);
  // Writes `base` ("https://127.0.0.1:8443", scheme and address, no path) in front of
  // the photo and cover paths of album and photo lists, for a web server that holds
  // those paths as files; route replies and hosts() are unchanged. "" (the default)
  // goes back to "http://" + advertised_host_port(). Kept across stop()/start().
  void set_picture_host(const std::string& base);
  // true: a connection accepted from then on serves further requests while the client
  // keeps it open (up to 1000, idle for at most 5 s), as web servers do; a request with
  // any fault switch on, or "Connection: close", still ends its connection. false (the
  // default): every reply closes its connection. Kept across stop()/start().
  void set_keep_alive(bool on);
  // The address replies name: the advertised one, else host_port().
  std::string advertised_host_port() const;

  // Applies `fault` to every later request whose target (path and query) starts with
  // `path_prefix` (e.g. "/GetRoute", "/photo/10001/", "/http_staload.cgi?10001/");
  // later calls for the same prefix replace it. Switches in the URL win over it.
  void set_fault(const std::string& path_prefix, const Fault& fault);
  // Removes every prefix fault; URL switches keep working.
  void clear_faults();

  // Bytes the service serves for `path` (a path or an "http://host" URL; fault switches
  // are ignored) without faults; "" when unknown, and for a blob over 64 MiB. Tests
  // compare saved photos with it. Valid after start().
  std::string expected_body(const std::string& path) const;

  // Requests seen so far, in arrival order (logged when their head has arrived, before
  // they are answered; a request refused before routing, e.g. an unknown verb, too).
  std::vector<RecordedRequest> requests() const;
  // Empties the log.
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qqalbum::sim
