// Loading a large album list keeps the window alive: the route lookup, the fetch, the
// parse and the walk run on a worker while the window thread keeps painting, and a
// close is handled at once. Replies come from a loopback stand-in that serves the
// route reply, then the album list.

#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "catalogue/album_list.h"
#include "net/http_client.h"
#include "tests/app/album_list_access.h"
#include "tests/app/window_under_test.h"
#include "tests/support/expected_texts.h"
#include "tests/support/raw_listener.h"

using namespace qqalbum;

namespace {

// A route reply naming `host` for both lists, after `tiny_tags` empty tags.
std::string route_reply(const std::string& host, int tiny_tags) {
  std::string reply;
  reply.reserve(static_cast<std::size_t>(tiny_tags) * 7 + 64);
  for (int i = 0; i < tiny_tags; ++i) reply += "<a></a>";
  return reply + "<p>" + host + "</p><s>" + host + "</s>";
}

// An album list of at most `bytes` bytes: albums with long descriptions; `albums`
// receives their number.
std::string album_list(std::size_t bytes, int& albums) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<data>";
  const std::string tail = "</data>";
  const std::string description(1000, 'd');
  std::string list = head;
  list.reserve(bytes);
  albums = 0;
  for (;;) {
    const std::string album = "<album><id>A" + std::to_string(albums) + "</id><name>N" +
                              std::to_string(albums) +
                              "</name><cover>http://127.0.0.1/c.jpg</cover><x/><desc>" +
                              description + "</desc><total>3</total></album>";
    if (list.size() + album.size() + tail.size() > bytes) break;
    list += album;
    ++albums;
  }
  return list + tail;
}

// An album list of `albums` bare albums.
std::string bare_album_list(std::size_t albums) {
  std::string list = "<data>";
  list.reserve(albums * 8 + 16);
  for (std::size_t i = 0; i < albums; ++i) list += "<album/>";
  return list + "</data>";
}

// The times (ms since `clock` started) of every paint of the widget it watches.
class PaintLog final : public QObject {
 public:
  explicit PaintLog(const QElapsedTimer& clock) : clock_(clock) {}
  std::vector<qint64> times;

 protected:
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::Paint) times.push_back(clock_.elapsed());
    return false;
  }

 private:
  const QElapsedTimer& clock_;
};

}  // namespace

class LargeListWindowTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<testing::RawListener> listener_;
  std::unique_ptr<testing::WindowUnderTest> under_test_;
  MainWindow* window_ = nullptr;

  // The window against the stand-in, which answers the route reply (after `tiny_tags`
  // empty tags) and then `list`.
  void serve(int tiny_tags, const std::string& list) {
    listener_ = std::make_unique<testing::RawListener>();
    QVERIFY(listener_->port() != 0);
    const std::string host = "127.0.0.1:" + std::to_string(listener_->port());
    listener_->set_replies(
        {testing::RawListener::reply("200 OK", "", route_reply(host, tiny_tags)),
         testing::RawListener::reply("200 OK", "Content-Type: text/xml\r\n", list)});
    under_test_ = std::make_unique<testing::WindowUnderTest>(ServiceHosts{host, host});
    window_ = &under_test_->window();
    window_->编辑框2->setText("10001");
  }

 private slots:
  void cleanup() {
    // The stand-in goes first: a load still waiting on a held connection then ends, and
    // the window's destructor joins its worker at once.
    listener_.reset();
    under_test_.reset();
  }

  void window_paints_while_a_large_reply_is_read_data() {
    QTest::addColumn<int>("tiny_tags");   // in the route reply
    QTest::addColumn<int>("list_bytes");  // of the album list, at most
    QTest::newRow("64 MiB album list") << 0 << static_cast<int>(kMaxReplyBytes);
    QTest::newRow("route reply of many tiny tags") << 2 * 1024 * 1024 << 4096;
  }

  void window_paints_while_a_large_reply_is_read() {
    QFETCH(int, tiny_tags);
    QFETCH(int, list_bytes);
    int albums = 0;
    serve(tiny_tags, album_list(static_cast<std::size_t>(list_bytes), albums));

    QElapsedTimer clock;
    PaintLog paints(clock);
    QWidget* viewport = window_->超级列表框1->viewport();
    viewport->installEventFilter(&paints);
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, viewport, [viewport] { viewport->update(); });
    repaint.start(20);

    clock.start();
    window_->on_ok_clicked();
    const qint64 load_ms = clock.elapsed();
    viewport->removeEventFilter(&paints);

    QCOMPARE(testing::row_count(*window_), albums);
    QCOMPARE(window_->status_pane()->text(), QString::fromStdString(testing::loaded(albums)));
    qInfo("load took %lld ms, %zu paints", static_cast<long long>(load_ms), paints.times.size());
    // A load that read on this thread would paint nothing until it returned. How long
    // the longest gap is belongs to bench/window (album_list_window_bench), not here.
    QVERIFY2(!paints.times.empty(), "the window did not paint while the reply was read");
  }

  // A list past the album cap is refused whole: the rows shown before stay and the
  // status pane says why, where a quiet failure would count the old rows as loaded.
  // At the cap the list loads.
  void a_list_past_the_album_cap_is_refused_with_its_cause() {
    listener_ = std::make_unique<testing::RawListener>();
    QVERIFY(listener_->port() != 0);
    const std::string host = "127.0.0.1:" + std::to_string(listener_->port());
    const std::string route = testing::RawListener::reply("200 OK", "", route_reply(host, 0));
    const auto list = [](std::size_t albums) {
      return testing::RawListener::reply("200 OK", "Content-Type: text/xml\r\n",
                                         bare_album_list(albums));
    };
    listener_->set_replies({route, list(2), route, list(kMaxAlbums + 1), route, list(kMaxAlbums)});
    under_test_ = std::make_unique<testing::WindowUnderTest>(ServiceHosts{host, host});
    window_ = &under_test_->window();
    window_->编辑框2->setText("10001");

    const struct {
      const char* what;
      int rows;
      std::string status;
    } steps[] = {
        {"two albums", 2, testing::loaded(2)},
        {"one past the cap", 2, testing::kAlbumListTooLong},
        {"at the cap", static_cast<int>(kMaxAlbums), testing::loaded(static_cast<int>(kMaxAlbums))},
    };
    for (const auto& step : steps) {
      window_->on_ok_clicked();
      QVERIFY2(testing::row_count(*window_) == step.rows, step.what);
      QCOMPARE(window_->status_pane()->text(), QString::fromStdString(step.status));
      QVERIFY2(window_->按钮_确定->isEnabled(), step.what);
    }
  }

  // The window is closed while the list is read: the handler returns at once with the
  // rows untouched, the window stays closed. The stand-in sends part of the list and
  // then holds the connection, so a handler that waited for the load would wait for the
  // window's 90 s request limit; the close is made once the list request has arrived.
  void close_during_a_large_load_is_handled_at_once() {
    int albums = 0;
    const std::string list = album_list(kMaxReplyBytes, albums);
    listener_ = std::make_unique<testing::RawListener>();
    QVERIFY(listener_->port() != 0);
    const std::string host = "127.0.0.1:" + std::to_string(listener_->port());
    std::string cut = testing::RawListener::reply("200 OK", "Content-Type: text/xml\r\n", list);
    cut.resize(cut.size() / 2);
    listener_->set_replies({testing::RawListener::reply("200 OK", "", route_reply(host, 0)), cut});
    listener_->set_hold_open(true);
    under_test_ = std::make_unique<testing::WindowUnderTest>(ServiceHosts{host, host});
    window_ = &under_test_->window();
    window_->编辑框2->setText("10001");

    QElapsedTimer clock;
    qint64 closed_at = -1;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, window_, [&] {
      if (closed_at < 0 && listener_->requests().size() >= 2) {
        closed_at = clock.elapsed();
        window_->close();
      }
    });
    closer.start(10);
    clock.start();
    window_->on_ok_clicked();
    const qint64 returned_at = clock.elapsed();

    QVERIFY(closed_at >= 0);
    QVERIFY(window_->is_closing());
    QVERIFY(window_->isHidden());
    // Far below the 90 s a handler that ignored the close would take.
    QVERIFY2(returned_at - closed_at < 30'000,
             qPrintable(QString("returned %1 ms after the close").arg(returned_at - closed_at)));
    QCOMPARE(testing::row_count(*window_), 0);
  }
};

QTEST_MAIN(LargeListWindowTest)
#include "large_list_window_test.moc"
