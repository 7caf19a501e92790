#pragma once
// Every default and limit of a photo transfer, for both front ends, in one place: the
// window's fetcher, the account download and qqalbum-cli's options all read them here.

#include <chrono>
#include <cstdint>

namespace qqalbum {

// Photos fetched at once by the account download unless told otherwise; at least 1.
inline constexpr int kDefaultJobs = 4;
// The most photos at once that a user may ask for.
inline constexpr int kMaxJobs = 64;

// The jobs value that asks for adaptive connections (--jobs auto).
inline constexpr int kAutoJobs = 0;
// Adaptive connections: the count a run starts with, and the most it may
// grow to while the photo rate keeps rising.
inline constexpr int kAutoJobsStart = 16;
inline constexpr int kAutoJobsMax = 32;
// Adaptive streams where the photos come over HTTP/2: a stream costs the server no
// connection and no handshake, so once a reply shows the server multiplexes, the count
// jumps to this most at once (the streams libcurl puts on one connection).
inline constexpr int kAutoStreamsMax = 100;
// Connections opened ahead of the first photos, at most: they go to the server the
// photo lists come from before any photo URL is known, so a service that puts its
// photos elsewhere is left this many idle connections for a moment.
inline constexpr int kMaxPhotoConnectionsAhead = 8;
// The window over which the rate is measured before the count changes.
inline constexpr std::chrono::milliseconds kRampWindow{250};
// A transfer whose request the server has left unanswered this long, while it served
// others, is taken back and given to a connection the server serves.
inline constexpr std::chrono::milliseconds kQueuedAfter{1000};

// Extra attempts after a retryable failure (account download); the window never retries.
inline constexpr int kDefaultRetries = 3;
// The most extra attempts a user may ask for.
inline constexpr int kMaxRetries = 100;

// Back-off before retry n (1-based): base * 2^(n-1), at most the maximum, times a random
// factor in [0.5, 1].
inline constexpr std::chrono::milliseconds kBackoffBase{500};
inline constexpr std::chrono::milliseconds kBackoffMax{30000};
// A Retry-After reply header is waited instead when it asks for longer, up to this.
inline constexpr std::chrono::seconds kRetryAfterMax{120};

// A transfer slower than kLowSpeedBytesPerSecond for this many seconds is given up:
// the window's fetcher, and the account download unless --stall-timeout says otherwise.
inline constexpr int kWindowStallSeconds = 60;
inline constexpr int kDefaultStallTimeoutSeconds = 30;
inline constexpr long kLowSpeedBytesPerSecond = 1024;

// A connection that is not up after this long is given up (the window's fetcher; the
// account download uses its stall timeout).
inline constexpr long kConnectTimeoutSeconds = 60;

// A gzip- or deflate-encoded body may decode to at most this many bytes; one byte more
// fails the photo. A body sent as it is has no cap beyond the disk.
inline constexpr std::uint64_t kMaxDecodedBytes = 256u * 1024u * 1024u;

// Redirects followed for one photo; one more fails it.
inline constexpr int kMaxRedirects = 20;

// A server that keeps answering a Range request with the wrong piece is asked for the
// whole photo this many times before the photo fails.
inline constexpr int kMaxRestarts = 3;

// Draws of a numbered name for a taken photo name before the photo is given up.
inline constexpr int kMaxNameDraws = 1000;
// Times a photo's chosen name may be taken by another writer while the photo is on its
// way (each time a new name is drawn) before the photo is given up.
inline constexpr int kMaxNameTakenTries = 8;

}  // namespace qqalbum
