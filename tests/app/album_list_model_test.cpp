// The album list's model: what a cell shows of a long value, and what the row keeps.

#include <QtTest>
#include <string>

#include "app/album_list_model.h"

using namespace qqalbum;

namespace {

// Concatenates `piece` `times` times after reserving the full size; for example, "风" (3 UTF-8
// bytes) repeated 300 times reserves 900 bytes.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// True when a surrogate lacks its partner: a high one at the end or not followed by a low one.
// Whole pairs are stepped over, so any low unit the loop reaches stands alone.
bool has_lone_surrogate(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i).isHighSurrogate()) {
      if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate()) return true;
      ++i;
    } else if (text.at(i).isLowSurrogate()) {
      return true;
    }
  }
  return false;
}

}  // namespace

class AlbumListModelTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives the UTF-8 input, the length in UTF-16 units the shown text must have, and
  // whether it must end in the ellipsis. "Chinese that fits" keeps three-byte characters whole at
  // the limit, so the limit counts characters, not bytes.
  void elided_text_data() {
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<int>("shown_length");
    QTest::addColumn<bool>("cut");
    const int max = AlbumListModel::kShownCharsMax;
    const auto bytes = [](const std::string& s) { return QByteArray::fromStdString(s); };
    QTest::newRow("empty") << QByteArray() << 0 << false;
    QTest::newRow("short") << bytes("风景") << 2 << false;
    QTest::newRow("exactly the most") << bytes(std::string(max, 'a')) << max << false;
    QTest::newRow("one more") << bytes(std::string(max + 1, 'a')) << max << true;
    QTest::newRow("Chinese, 3 bytes each") << bytes(repeated("风", 300)) << max << true;
    QTest::newRow("Chinese that fits") << bytes(repeated("风", max)) << max << false;
    // Four-byte characters are two UTF-16 units; the cut falls between a pair and
    // steps back one unit instead.
    QTest::newRow("pairs, cut inside one")
        << bytes(repeated("\xF0\x9F\x93\xB7", 300)) << max - 1 << true;
    // A leading "a" shifts every pair by one unit against the cut, so here the cut lands between
    // pairs and nothing is stepped back.
    QTest::newRow("pairs, cut after one")
        << bytes("a" + repeated("\xF0\x9F\x93\xB7", 300)) << max << true;
  }

  // Besides length and ellipsis, checks that the shown text is a prefix of the decoded value, so
  // eliding only drops from the end.
  void elided_text() {
    QFETCH(QByteArray, utf8);
    QFETCH(int, shown_length);
    QFETCH(bool, cut);
    const QString shown = qqalbum::elided_text(utf8.toStdString(), AlbumListModel::kShownCharsMax);
    QCOMPARE(shown.size(), shown_length);
    QCOMPARE(shown.endsWith(QChar(0x2026)), cut);
    QVERIFY(!has_lone_surrogate(shown));
    const QString whole = QString::fromUtf8(utf8);
    // chopped(1) removes the ellipsis before the prefix comparison.
    const QString kept = cut ? shown.chopped(1) : shown;
    QCOMPARE(whole.left(kept.size()), kept);
  }

  // The checked row sits at index 1, behind a default row. Its 100000-character name must come
  // back whole through kFullTextRole while DisplayRole gives only the elided form.
  void a_row_keeps_its_whole_values() {
    AlbumListModel model({QIcon(), QIcon(), QIcon()});
    AlbumRow row;
    row.name = std::string(100000, 'n');
    row.description = "简介";
    row.photo_count = "12";
    row.album_id = std::string(300, 'i');
    row.privacy = AlbumPrivacy::owner_only;
    model.set_rows({AlbumRow{}, row});

    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.columnCount(), 4);
    const struct {
      int column;
      std::string whole;
    } cells[] = {{0, row.name}, {1, row.description}, {2, row.photo_count}, {3, row.album_id}};
    for (const auto& c : cells) {
      const QModelIndex index = model.index(1, c.column);
      QCOMPARE(index.data(AlbumListModel::kFullTextRole).toString().toStdString(), c.whole);
      QCOMPARE(index.data(Qt::DisplayRole).toString(),
               qqalbum::elided_text(c.whole, AlbumListModel::kShownCharsMax));
    }
    // The privacy role is answered only in column 0; owner_only reads as 2.
    QCOMPARE(model.index(1, 0).data(AlbumListModel::kPrivacyRole).toInt(), 2);
    QVERIFY(!model.index(1, 1).data(AlbumListModel::kPrivacyRole).isValid());
    QCOMPARE(model.row_at(1)->name, row.name);
    // row_at gives null past the end and for negative rows, and an out-of-range index yields no
    // data.
    QVERIFY(model.row_at(2) == nullptr && model.row_at(-1) == nullptr);
    QVERIFY(!model.index(2, 0).data().isValid());

    // An empty list leaves no rows and no row 0.
    model.set_rows({});
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(model.row_at(0) == nullptr);
  }
};

// Runs under QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(AlbumListModelTest)
#include "album_list_model_test.moc"
