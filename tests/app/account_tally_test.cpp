// What the window shows of an account download, from the observer's calls: albums
// begun of albums listed, photos done of photos known, and the failures kept for the
// list at the end.

#include <QtTest>
#include <array>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/account_run.h"

using namespace qqalbum;

namespace {

PhotoEnd ended(PhotoStatus status, const std::string& name = "p", const std::string& id = "i",
               FailureKind kind = FailureKind::http_status) {
  PhotoEnd end;
  end.status = status;
  end.name = name;
  end.id = id;
  end.reason = status == PhotoStatus::failed ? "HTTP 404" : "";
  end.kind = status == PhotoStatus::failed ? kind : FailureKind::none;
  return end;
}

// Failures kept for the list, over every cause.
int kept_failures(const AccountTally& tally) {
  int kept = 0;
  for (const FailureCause& cause : tally.failure_causes()) {
    kept += static_cast<int>(cause.first.size());
  }
  return kept;
}

struct Expected {
  int album;
  int albums;
  int done;
  int known;
  int kept;   // failures listed
  int total;  // failures in all
};

}  // namespace

class AccountTallyTest : public QObject {
  Q_OBJECT

 private slots:
  void tally_follows_the_observer() {
    const struct {
      const char* name;
      std::function<void(AccountTally&)> calls;
      Expected expected;
    } cases[] = {
        {"nothing heard yet", [](AccountTally&) {}, {0, 0, 0, 0, 0, 0}},
        {"the rows' counts are known before any album starts",
         [](AccountTally& t) {
           t.albums_listed({{"A", 5}, {"B", 2}});
         },
         {0, 2, 0, 7, 0, 0}},
        {"a started album's list replaces what its row claimed",
         [](AccountTally& t) {
           t.albums_listed({{"A", 5}, {"B", 2}});
           t.album_started(0, "A", "a", 6);
           t.photo(0, ended(PhotoStatus::saved));
           t.photo(0, ended(PhotoStatus::present));
         },
         {1, 2, 2, 8, 0, 0}},
        {"a failed album is begun, its claim forgotten, and listed",
         [](AccountTally& t) {
           t.albums_listed({{"A", 5}, {"B", 2}});
           t.album_failed("B", "b", "no photo list came");
         },
         {1, 2, 0, 5, 1, 1}},
        {"a repeated album ID claims once per album",
         [](AccountTally& t) {
           t.albums_listed({{"A", 3}, {"A", 4}});
           t.album_started(0, "A", "a", 3);
           t.album_started(1, "A", "a", 4);
         },
         {2, 2, 0, 7, 0, 0}},
        {"a negative claim counts as none",
         [](AccountTally& t) {
           t.albums_listed({{"A", -5}});
           t.album_started(0, "A", "a", 2);
         },
         {1, 1, 0, 2, 0, 0}},
        {"skipped albums are not begun",
         [](AccountTally& t) {
           t.albums_listed({{"A", 1}});
           t.album_skipped();
           t.album_skipped();
         },
         {0, 1, 0, 1, 0, 0}},
        {"more photos than known: known follows done",
         [](AccountTally& t) {
           t.albums_listed({{"A", 1}});
           t.album_started(0, "A", "a", 1);
           for (int i = 0; i < 3; ++i) t.photo(0, ended(PhotoStatus::saved));
         },
         {1, 1, 3, 3, 0, 0}},
        {"failures past the kept ones of their cause are only counted",
         [](AccountTally& t) {
           t.album_started(0, "A", "a", 25);
           for (int i = 0; i < 25; ++i) t.photo(0, ended(PhotoStatus::failed));
         },
         {1, 0, 25, 25, AccountTally::kFailuresKeptPerCause, 25}},
        {"each cause keeps its own first failures",
         [](AccountTally& t) {
           t.album_started(0, "A", "a", 40);
           for (int i = 0; i < 20; ++i) {
             t.photo(0, ended(PhotoStatus::failed, "p", "i", FailureKind::disk_full));
             t.photo(0, ended(PhotoStatus::failed, "p", "i", FailureKind::timed_out));
           }
           t.photo(0, ended(PhotoStatus::failed, "p", "i", FailureKind::bad_name));
         },
         {1, 0, 41, 41, 2 * AccountTally::kFailuresKeptPerCause + 1, 41}},
    };
    for (const auto& c : cases) {
      AccountTally tally;
      c.calls(tally);
      const Expected got{tally.album(),        tally.albums(),       tally.photos_done(),
                         tally.photos_known(), kept_failures(tally), tally.failures_total()};
      const auto text = [](const Expected& e) {
        return QString("%1/%2 albums, %3/%4 photos, %5 of %6 failures")
            .arg(e.album)
            .arg(e.albums)
            .arg(e.done)
            .arg(e.known)
            .arg(e.kept)
            .arg(e.total);
      };
      QVERIFY2(text(got) == text(c.expected), qPrintable(QString("%1: %2").arg(c.name, text(got))));
    }
  }

  // A failure names the album by its handle and the photo by its name, else its ID; it
  // is grouped with the others of its kind, in the order each kind first came (a photo
  // without a kind counts as other).
  void failures_are_grouped_by_cause() {
    AccountTally tally;
    tally.album_started(7, "A", "风景", 3);
    tally.photo(7, ended(PhotoStatus::failed, "湖边", "x1"));
    tally.album_failed("B", "家人", "no photo list came", FailureKind::list_failed);
    tally.photo(7, ended(PhotoStatus::failed, "", "x2"));
    tally.photo(9, ended(PhotoStatus::failed, "晚霞", "x3"));  // a handle never started
    tally.photo(7, ended(PhotoStatus::failed, "湖边", "x4", FailureKind::none));
    QCOMPARE(tally.counts().failed, 4);
    QCOMPARE(tally.failures_total(), 5);

    const struct {
      FailureKind kind;
      int photos;
      int albums;
      std::vector<std::array<std::string, 2>> first;  // album, photo
    } expected[] = {
        {FailureKind::http_status, 3, 0, {{"风景", "湖边"}, {"风景", "x2"}, {"", "晚霞"}}},
        {FailureKind::list_failed, 0, 1, {{"家人", ""}}},
        {FailureKind::other, 1, 0, {{"风景", "湖边"}}},
    };
    const std::vector<FailureCause>& causes = tally.failure_causes();
    QCOMPARE(causes.size(), std::size(expected));
    for (std::size_t i = 0; i < causes.size(); ++i) {
      QCOMPARE(causes[i].kind, expected[i].kind);
      QCOMPARE(causes[i].photos, expected[i].photos);
      QCOMPARE(causes[i].albums, expected[i].albums);
      QCOMPARE(causes[i].first.size(), expected[i].first.size());
      for (std::size_t j = 0; j < causes[i].first.size(); ++j) {
        const AccountFailure& failure = causes[i].first[j];
        QCOMPARE(failure.album, expected[i].first[j][0]);
        QCOMPARE(failure.photo, expected[i].first[j][1]);
        QCOMPARE(failure.whole_album, expected[i].albums > 0);
      }
    }
    QCOMPARE(causes[1].first[0].reason, std::string("no photo list came"));
  }
};

QTEST_APPLESS_MAIN(AccountTallyTest)
#include "account_tally_test.moc"
