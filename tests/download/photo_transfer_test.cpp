/*
 * Tests the download's transfer decisions and photo names. Each step case builds AttemptFacts with
 * the `facts` helpers and asks `next_step` for the step to take under either the window's policy
 * or the account download's policy. The policy tests check the limits that
 * `account_transfer_policy` clamps its arguments to. The URL table checks which photo addresses
 * `photo_wire_url` escapes and which it refuses. The naming tests give `free_photo_name` a seeded
 * generator and a callback that records each name asked about, so the order of the asks can be
 * checked as well as the answer.
 */
#include "download/photo_transfer.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "download/naming_rules.h"
#include "download/transfer_limits.h"

namespace qqalbum {
namespace {

// A stall limit of 30 seconds and 2 retries; the first step test asserts the retry count, because
// its "retries exhausted" rows set retries_used to exactly 2.
TransferPolicy account_policy() {
  return account_transfer_policy(30, 2);
}

// One row of the step table: the facts of a single request, which policy judges them and the step
// expected.
struct StepCase {
  const char* what;
  AttemptFacts facts;
  bool window;  // judged by the window's policy, else by the account download's
  NextStep step;
};

// Only the transport end and the body verdict are set; every other field keeps AttemptFacts'
// default, and the plain rows of the table depend on those defaults.
AttemptFacts facts(TransportEnd transport, BodyVerdict verdict) {
  AttemptFacts f;
  f.transport = transport;
  f.verdict = verdict;
  return f;
}

// Builds the plain facts first and then lets `edit` change one or two fields, so each row names
// only what sets it apart.
template <typename Edit>
AttemptFacts facts(TransportEnd transport, BodyVerdict verdict, Edit edit) {
  AttemptFacts f = facts(transport, verdict);
  edit(f);
  return f;
}

TEST(PhotoTransferStep, FollowsTheFactsOfOneRequestAndThePolicysLimits) {
  using T = TransportEnd;
  using V = BodyVerdict;
  // These asserts pin the limits the table is written against; if the account policy changed, the
  // boundary rows would test the wrong numbers.
  const TransferPolicy account = account_policy();
  ASSERT_EQ(account.retries, 2);
  ASSERT_EQ(account.max_restarts, kMaxRestarts);
  const std::vector<StepCase> cases = {
      {"a whole body written", facts(T::ok, V::write), false, NextStep::done},
      {"a whole body written, window", facts(T::ok, V::write), true, NextStep::done},

      {"a redirect with a Location",
       facts(T::ok, V::drop, [](AttemptFacts& f) { f.has_location = true; }), false,
       NextStep::follow_redirect},
      {"the last redirect under the hop limit",
       facts(T::ok, V::drop,
             [](AttemptFacts& f) {
               // One hop short of kMaxRedirects is still followed; the next two rows show that
               // reaching kMaxRedirects fails under both policies.
               f.has_location = true;
               f.hops = kMaxRedirects - 1;
             }),
       true, NextStep::follow_redirect},
      {"a redirect at the hop limit",
       facts(T::ok, V::drop,
             [](AttemptFacts& f) {
               f.has_location = true;
               f.hops = kMaxRedirects;
             }),
       true, NextStep::fail},
      {"a redirect at the hop limit, account",
       facts(T::ok, V::drop,
             [](AttemptFacts& f) {
               f.has_location = true;
               f.hops = kMaxRedirects;
             }),
       false, NextStep::fail},
      {"a redirect without a Location", facts(T::ok, V::drop), true, NextStep::fail},

      {"an undecodable body, asked again undecoded", facts(T::bad_encoding, V::write), true,
       NextStep::refetch_undecoded},
      {"an undecodable body, account", facts(T::bad_encoding, V::write), false,
       NextStep::refetch_undecoded},
      {"an undecodable body already fetched undecoded",
       facts(T::bad_encoding, V::write, [](AttemptFacts& f) { f.decoding = false; }), true,
       NextStep::fail},
      // A bomb that turns to garbage after the cap must not be fetched a second time.
      {"an undecodable body after the cap was passed",
       facts(T::bad_encoding, V::write, [](AttemptFacts& f) { f.over_cap = true; }), true,
       NextStep::fail},
      {"a body refused over the cap",
       facts(T::refused, V::write, [](AttemptFacts& f) { f.over_cap = true; }), false,
       NextStep::fail},
      {"a file that refused bytes",
       facts(T::refused, V::write, [](AttemptFacts& f) { f.write_failed = true; }), false,
       NextStep::fail},

      {"a wrong Range piece with restarts left", facts(T::ok, V::restart), false,
       NextStep::restart_whole},
      {"a wrong Range piece whose body was refused", facts(T::refused, V::restart), false,
       NextStep::restart_whole},
      {"a wrong Range piece, restarts exhausted",
       facts(T::ok, V::restart, [](AttemptFacts& f) { f.restarts_used = kMaxRestarts; }), false,
       NextStep::fail},
      {"a wrong Range piece, one restart left",
       facts(T::ok, V::restart, [](AttemptFacts& f) { f.restarts_used = kMaxRestarts - 1; }), false,
       NextStep::restart_whole},

      {"a 5xx with retries left", facts(T::ok, V::retry), false, NextStep::retry},
      {"a 5xx whose body was refused", facts(T::refused, V::retry), false, NextStep::retry},
      {"a 5xx, retries exhausted",
       facts(T::ok, V::retry, [](AttemptFacts& f) { f.retries_used = 2; }), false, NextStep::fail},
      {"a body cut short with retries left", facts(T::retryable, V::write), false, NextStep::retry},
      {"no reply at all with retries left", facts(T::retryable, V::undecided), false,
       NextStep::retry},
      {"a body cut short, retries exhausted",
       facts(T::retryable, V::write, [](AttemptFacts& f) { f.retries_used = 2; }), false,
       NextStep::fail},
      {"a body cut short, window", facts(T::retryable, V::write), true, NextStep::fail},
      {"no reply at all, window", facts(T::retryable, V::undecided), true, NextStep::fail},

      {"an error status without error bodies", facts(T::ok, V::fail), false, NextStep::fail},
      {"an error status whose body was refused", facts(T::refused, V::fail), false, NextStep::fail},
      {"aborted by the keep-going test", facts(T::aborted, V::write), false, NextStep::fail},
      {"aborted with retries left", facts(T::aborted, V::undecided), false, NextStep::fail},
      {"any other libcurl end", facts(T::other, V::undecided), false, NextStep::fail},
  };
  // Built once, outside the loop; each row's `window` flag picks between this policy and the
  // account policy.
  const TransferPolicy window = window_transfer_policy();
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(next_step(c.facts, c.window ? window : account), c.step);
  }
}

// The window's policy has 0 retries, so no pairing of transport end and verdict may lead to a
// retry under it.
TEST(PhotoTransferStep, TheWindowNeverRetriesAndTheAccountRunsOutOfRetries) {
  const TransferPolicy window = window_transfer_policy();
  EXPECT_EQ(window.retries, 0);
  EXPECT_TRUE(window.keep_error_body);
  EXPECT_FALSE(window.prove_resume);
  for (const TransportEnd end :
       {TransportEnd::ok, TransportEnd::retryable, TransportEnd::refused}) {
    for (const BodyVerdict verdict : {BodyVerdict::retry, BodyVerdict::write}) {
      // Packs the pair into one traced number, so a failure shows which pair it was: transport 1
      // with verdict 2 traces as 12.
      SCOPED_TRACE(static_cast<int>(end) * 10 + static_cast<int>(verdict));
      EXPECT_NE(next_step(facts(end, verdict), window), NextStep::retry);
    }
  }
  // Every retry up to the policy's count, then none.
  TransferPolicy account = account_transfer_policy(30, 3);
  // With 3 retries allowed, retries_used values 0, 1 and 2 still retry, while 3 and 4 fail; this
  // checks the boundary and one step past it.
  for (int used = 0; used <= 4; ++used) {
    SCOPED_TRACE(used);
    AttemptFacts f = facts(TransportEnd::retryable, BodyVerdict::write);
    f.retries_used = used;
    EXPECT_EQ(next_step(f, account), used < 3 ? NextStep::retry : NextStep::fail);
  }
}

TEST(PhotoTransferPolicy, StallLimitsAreNeverSwitchedOff) {
  // A stall limit of 0 would switch libcurl's low-speed check off: at least 1 second.
  for (const int stall : {0, -5, 1, 30}) {
    SCOPED_TRACE(stall);
    const TransferPolicy policy = account_transfer_policy(stall, 0);
    EXPECT_GE(policy.low_speed_seconds, 1);
    EXPECT_GE(policy.connect_timeout_seconds, 1);
    EXPECT_GT(policy.low_speed_bytes_per_second, 0);
    EXPECT_FALSE(policy.keep_error_body);
    EXPECT_TRUE(policy.prove_resume);
  }
  // A negative retry count is clamped to 0 rather than kept as given.
  EXPECT_EQ(account_transfer_policy(0, -1).retries, 0);
}

// nullopt means the URL is refused. Refused cases include a control byte anywhere in it, a scheme
// other than http or https, or an authority with no host.
TEST(PhotoWireUrl, EncodesBlanksAndHighBytesAndRefusesWhatCannotBeFetched) {
  struct Case {
    std::string url;
    std::optional<std::string> wire;
  };
  const std::vector<Case> cases = {
      {"http://h/a b.jpg", "http://h/a%20b.jpg"},
      // GBK bytes of a gb2312 reply stay GBK, in upper-case hex as browsers send them.
      {"http://h/\xba\xfe.jpg?n=\xba\xfe x", "http://h/%BA%FE.jpg?n=%BA%FE%20x"},
      {"http://h/\xd5\xd5\xc6\xac.jpg", "http://h/%D5%D5%C6%AC.jpg"},
      // An escape already there is the server's own: never escaped twice.
      {"http://h/1%20.jpg", "http://h/1%20.jpg"},
      {"https://h:8443/p.jpg", "https://h:8443/p.jpg"},
      {"http://h/a\rb.jpg", std::nullopt},
      {"http://h/a.jpg\n", std::nullopt},
      {"\r\nhttp://h/a.jpg", std::nullopt},
      {"http://h\r/a.jpg", std::nullopt},
      {"http://h/a.jpg?x=\ty", std::nullopt},
      {"http://h/a.jpg#\x01", std::nullopt},
      {"http://h/a\x7f.jpg", std::nullopt},
      {std::string("http://h/a\0b.jpg", 16), std::nullopt},
      {"ftp://h/a.jpg", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"gopher://h/x", std::nullopt},
      {"http://", std::nullopt},
      {"http://:8080/a.jpg", std::nullopt},
      {"http://u@/a.jpg", std::nullopt},
      {"http://?x", std::nullopt},
      {"", std::nullopt},
  };
  // The NUL case passes an explicit length of 16, so the byte after "a" is kept; building it from
  // the char pointer alone would cut the string there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(photo_wire_url(c.url), c.wire);
  }
}

TEST(FreePhotoName, TheBaseNameWhenFreeElseADrawnNumber) {
  // A fixed seed makes the drawn numbers the same on every run.
  std::mt19937 draws(7);
  std::vector<std::string> asked;
  const auto nothing_taken = [&asked](const std::string& name) {
    asked.push_back(name);
    return false;
  };
  // When the base name is free, only "sunset.jpg" is asked about and it is returned unchanged,
  // with no number drawn.
  EXPECT_EQ(free_photo_name("sunset", nothing_taken, draws), "sunset.jpg");
  EXPECT_EQ(asked, std::vector<std::string>{"sunset.jpg"});

  // A taken base name draws numbers in range until one is free.
  const std::set<std::string> taken_names = {"sunset.jpg"};
  // Fifty draws check the shape of the name and its number range; "sunset.jpg" is the only taken
  // name, so the first name that is drawn is accepted.
  for (int run = 0; run < 50; ++run) {
    const std::string name = free_photo_name(
        "sunset", [&](const std::string& n) { return taken_names.count(n) > 0; }, draws);
    ASSERT_EQ(name.rfind("sunset", 0), 0u) << name;
    ASSERT_GT(name.size(), std::string("sunset.jpg").size()) << name;
    ASSERT_EQ(name.substr(name.size() - 4), ".jpg") << name;
    // Drops the 6-character base and the 4-character ".jpg", so "sunset1234.jpg" (14 characters)
    // yields "1234".
    const std::string digits = name.substr(6, name.size() - 10);
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    const int number = std::stoi(digits);
    EXPECT_GE(number, kDrawnNumberMin);
    EXPECT_LE(number, kDrawnNumberMax);
  }
}

TEST(FreePhotoName, SkipPassesOverTheBaseAndTheFirstDraws) {
  // The names asked for, in order, when everything is taken: the base, then every draw.
  std::vector<std::string> sequence;
  {
    // Every name is reported taken, so `sequence` records the full order of asks: the base first,
    // then each draw in turn.
    std::mt19937 draws(11);
    const std::string name = free_photo_name(
        "p",
        [&sequence](const std::string& n) {
          sequence.push_back(n);
          return true;
        },
        draws);
    // An empty name means the function gave up after the base and kMaxNameDraws draws.
    EXPECT_EQ(name, "");
    // The base and kMaxNameDraws draws, then given up.
    ASSERT_EQ(sequence.size(), static_cast<std::size_t>(kMaxNameDraws) + 1);
    EXPECT_EQ(sequence.front(), "p.jpg");
  }
  for (const int skip : {1, 2, 5}) {
    SCOPED_TRACE(skip);
    // Reseeding with 11 repeats the same draws as `sequence`; skip is 2, for example, passes over
    // the base and two draws, so the answer is sequence[3], the third draw.
    std::mt19937 draws(11);
    std::vector<std::string> asked;
    const std::string name = free_photo_name(
        "p",
        [&asked](const std::string& n) {
          asked.push_back(n);
          return false;
        },
        draws, skip);
    // The base is never asked for, nor the draws passed over: the first name asked is
    // the draw after them, and being free it is the answer.
    EXPECT_EQ(name, sequence[static_cast<std::size_t>(skip) + 1]);
    // Exactly one name is asked about, which shows that the skipped names are never asked about at
    // all.
    EXPECT_EQ(asked, std::vector<std::string>{name});
  }
}

}  // namespace
}  // namespace qqalbum
