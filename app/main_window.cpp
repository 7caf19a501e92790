#include "app/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDir>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QTreeView>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/account_run.h"
#include "app/album_icons.h"
#include "app/album_list_model.h"
#include "app/desktop_services.h"
#include "app/failure_box.h"
#include "app/globals.h"
#include "app/hyperlink_label.h"
#include "app/qt_event_pump.h"
#include "app/window_texts.h"
#include "catalogue/album_list.h"
#include "catalogue/photo_list.h"
#include "download/account_download.h"
#include "download/download_texts.h"
#include "download/failure_texts.h"
#include "download/save_folder.h"
#include "net/event_pump.h"
#include "net/http_client.h"

namespace qqalbum {

namespace {

// The fixed client area: the controls' area above the status bar.
constexpr int kClientWidth = 541;
constexpr int kControlsHeight = 334;
constexpr int kStatusBarHeight = 20;
constexpr int kCoverSize = 100;
// The window's font size, and the smallest one a long status text is drawn in.
constexpr int kFontPixelSize = 11;
constexpr int kStatusPixelSizeMin = 10;

// Longest wait for a load's worker; its own requests end it long before (each has a
// 90 s limit), so this only bounds a wait that would otherwise have none.
constexpr std::chrono::hours kLoadWaitLimit{1};

QString text(const char* utf8) {
  return QString::fromUtf8(utf8);
}

template <typename Widget>
Widget* place(Widget* widget, const char* object_name, int left, int top, int width, int height) {
  widget->setObjectName(text(object_name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

// The account's catalogue with every photo's name replaced by its ID. The account
// download reads one naming rule for album folders and photo files alike, and names
// album folders by ID under NameBy::photo_id; the window keeps its album folders named
// as the album download names them whatever the files are named by, so it asks for
// names and hands over the IDs as names (an empty ID falls back to the ordinal, as
// photo_id naming does).
AccountCatalogue photos_named_by_id(AccountCatalogue catalogue) {
  catalogue.photos = [inner = std::move(catalogue.photos)](const std::string& album_id) {
    PhotoList list = inner(album_id);
    for (PhotoEntry& photo : list.photos) {
      photo.name = photo.id;
    }
    return list;
  };
  return catalogue;
}

// Windows-style state of the shift keys: 1 shift, 2 control, 4 alt.
int shift_state_of(Qt::KeyboardModifiers modifiers) {
  int state = 0;
  if (modifiers & Qt::ShiftModifier) state |= 1;
  if (modifiers & Qt::ControlModifier) state |= 2;
  if (modifiers & Qt::AltModifier) state |= 4;
  return state;
}

}  // namespace

QString with_one_trailing_separator(const QString& path) {
  QString native = QDir::toNativeSeparators(path);
  const QChar separator = QDir::separator();
  while (native.endsWith(separator)) {
    native.chop(1);
  }
  return native + separator;
}

bool is_installed_program_folder(const QString& folder, const QString& home) {
  if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) {
    return true;
  }
  const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(folder));
  if (cleaned == QStringLiteral("/")) {
    return true;
  }
  // Where packages, snaps, flatpaks, Nix and Guix put programs, and the system's own
  // trees: a program there is shared, so its folder is nobody's photo folder, even
  // for root who can write into it.
  QStringList installed = {
      QStringLiteral("/usr"),    QStringLiteral("/bin"),   QStringLiteral("/sbin"),
      QStringLiteral("/lib"),    QStringLiteral("/lib32"), QStringLiteral("/lib64"),
      QStringLiteral("/libx32"), QStringLiteral("/opt"),   QStringLiteral("/snap"),
      QStringLiteral("/etc"),    QStringLiteral("/var"),   QStringLiteral("/boot"),
      QStringLiteral("/srv"),    QStringLiteral("/proc"),  QStringLiteral("/sys"),
      QStringLiteral("/dev"),    QStringLiteral("/run"),   QStringLiteral("/app"),
      QStringLiteral("/nix"),    QStringLiteral("/gnu"),
  };
  if (!home.isEmpty() && QDir::isAbsolutePath(home)) {
    // The one installation prefix of a user's own (XDG base directories).
    installed.push_back(QDir::cleanPath(QDir::fromNativeSeparators(home)) +
                        QStringLiteral("/.local"));
  }
  return std::any_of(installed.cbegin(), installed.cend(), [&cleaned](const QString& prefix) {
    return cleaned == prefix || cleaned.startsWith(prefix + QLatin1Char('/'));
  });
}

QString first_save_folder_choice(const QString& program_dir, bool program_dir_writable,
                                 const QString& pictures, const QString& home) {
  if (program_dir_writable && !is_installed_program_folder(program_dir, home)) {
    return with_one_trailing_separator(program_dir);
  }
  for (const QString& folder : {pictures, home}) {
    if (!folder.isEmpty()) {
      return with_one_trailing_separator(folder);
    }
  }
  return with_one_trailing_separator(program_dir);
}

QString first_save_folder(const QString& program_dir) {
  // Whether a file can be made there, asked of the file system itself: permission bits
  // alone misjudge a read-only mount and a user with more rights than the bits say.
  // An installed program's folder is not probed at all: root could write into it.
  const QString home = QDir::homePath();
  QTemporaryFile probe(QDir(program_dir).filePath(QStringLiteral(".qqalbum-write-probe-XXXXXX")));
  const bool writable = !is_installed_program_folder(program_dir, home) && probe.open();
  QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  const QString chosen = first_save_folder_choice(program_dir, writable, pictures, home);
  if (!pictures.isEmpty() && chosen == with_one_trailing_separator(pictures) &&
      !QDir().mkpath(pictures)) {
    // A download into a folder that is not there only ends in a message box.
    pictures.clear();
    return first_save_folder_choice(program_dir, writable, pictures, home);
  }
  return chosen;
}

int photo_total_from_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The fraction does not change the truncated value, so only the integer digits count.
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) {
      return negative ? INT_MIN : INT_MAX;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

MainWindow::MainWindow(ServiceHosts hosts, DesktopServices& services, QWidget* parent)
    : QMainWindow(parent), hosts_(std::move(hosts)), services_(services) {
  for (const AlbumPrivacy privacy :
       {AlbumPrivacy::public_album, AlbumPrivacy::password_protected, AlbumPrivacy::owner_only}) {
    album_icons_.push_back(album_icon(privacy));
  }
  build_controls();
  wire_events();
  on_window_created();
}

MainWindow::~MainWindow() {
  // Workers first, while everything they report to is still there.
  account_runner_.reset();
  unfinished_loads_.clear();
}

void MainWindow::build_controls() {
  setWindowTitle(text(kWindowTitle));
  QFont window_font = font();
  window_font.setPixelSize(kFontPixelSize);
  setFont(window_font);

  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("client"));
  client->setFixedSize(kClientWidth, kControlsHeight);
  setCentralWidget(client);

  分组框1 = place(new QGroupBox(client), "分组框1", 3, 0, 245, 40);
  标签2 = place(new QLabel(text("QQ号："), 分组框1), "标签2", 8, 15, 40, 16);
  编辑框2 = place(new QLineEdit(分组框1), "编辑框2", 48, 12, 109, 20);
  编辑框2->setMaxLength(10);
  编辑框2->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,10}")), 编辑框2));
  按钮_确定 = place(new QPushButton(text("确定"), 分组框1), "按钮_确定", 162, 12, 59, 20);

  超级列表框1 = place(new QTreeView(client), "超级列表框1", 3, 42, 535, 160);
  album_list_model_ = new AlbumListModel(album_icons_, this);
  超级列表框1->setModel(album_list_model_);
  超级列表框1->header()->setStretchLastSection(false);
  const int widths[] = {150, 200, 60, 100};
  for (int column = 0; column < AlbumListModel::kColumnCount; ++column) {
    超级列表框1->setColumnWidth(column, widths[column]);
  }
  超级列表框1->setRootIsDecorated(false);
  超级列表框1->setItemsExpandable(false);
  超级列表框1->setUniformRowHeights(true);
  超级列表框1->setAllColumnsShowFocus(true);
  超级列表框1->setSelectionMode(QAbstractItemView::SingleSelection);
  超级列表框1->setSelectionBehavior(QAbstractItemView::SelectRows);
  超级列表框1->setIconSize(QSize(16, 16));
  超级列表框1->setContextMenuPolicy(Qt::CustomContextMenu);

  标签3 = place(new QLabel(text("相册封面："), client), "标签3", 9, 207, 56, 20);
  QPalette purple = 标签3->palette();
  purple.setColor(QPalette::WindowText, QColor(128, 0, 128));
  标签3->setPalette(purple);

  图片框2 = place(new QLabel(client), "图片框2", 5, 230, kCoverSize, kCoverSize);
  图片框2->setAlignment(Qt::AlignCenter);

  分组框4 = place(new QGroupBox(text("下载设置"), client), "分组框4", 113, 209, 415, 119);
  标签1 = place(new QLabel(text("保存路径："), 分组框4), "标签1", 8, 17, 60, 16);
  编辑框_保存路径 = place(new QLineEdit(分组框4), "编辑框_保存路径", 68, 14, 280, 20);
  编辑框_保存路径->setReadOnly(true);
  QPalette grey = 编辑框_保存路径->palette();
  grey.setColor(QPalette::Base, QColor(192, 192, 192));
  编辑框_保存路径->setPalette(grey);
  按钮_选择目录 = place(new QPushButton(text("选择"), 分组框4), "按钮_选择目录", 352, 13, 59, 20);
  单选框_照片名字 = place(new QRadioButton(text("以相册照片名字为文件名"), 分组框4),
                          "单选框_照片名字", 12, 40, 152, 24);
  单选框_照片名字->setChecked(true);
  单选框_照片ID = place(new QRadioButton(text("以相册照片ID为文件名"), 分组框4), "单选框_照片ID",
                        12, 72, 152, 24);
  按钮2 = place(new QPushButton(text("开始下载"), 分组框4), "按钮2", 251, 48, 64, 24);
  按钮1 = place(new QPushButton(text("停止下载"), 分组框4), "按钮1", 334, 48, 64, 24);
  按钮1->setEnabled(false);
  超级链接框2 =
      place(new HyperlinkLabel(text("检查更新"), 分组框4), "超级链接框2", 327, 87, 72, 16);
  超级链接框2->set_address(text(QQALBUM_UPDATE_URL));
  超级链接框1 = place(new HyperlinkLabel(QString(), client), "超级链接框1", 352, 16, 64, 8);
  超级链接框1->hide();

  状态条1 = new QStatusBar(this);
  状态条1->setObjectName(text("状态条1"));
  状态条1->setSizeGripEnabled(false);
  状态条1->setFixedHeight(kStatusBarHeight);
  credit_pane_ = new QLabel(text(kCreditText), 状态条1);
  credit_pane_->setObjectName(QStringLiteral("credit_pane"));
  credit_pane_->setFixedWidth(180);
  credit_pane_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // The status pane and the account download's progress bar share one cell: the bar,
  // shown only while an account download runs, fills the pane behind its text, since
  // the fixed window leaves no room beside the pane for both the bar and the whole
  // progress line.
  auto* status_cell = new QWidget(状态条1);
  status_cell->setObjectName(QStringLiteral("status_cell"));
  // The layout is fixed: a long status text is cut at the pane's edge instead of
  // widening the window.
  status_cell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* stack = new QGridLayout(status_cell);
  stack->setContentsMargins(0, 0, 0, 0);
  account_progress_bar_ = new QProgressBar(status_cell);
  account_progress_bar_->setObjectName(QStringLiteral("account_progress_bar"));
  account_progress_bar_->setTextVisible(false);
  account_progress_bar_->setStyleSheet(
      QStringLiteral("QProgressBar { border: none; background: transparent; margin: 2px; }"
                     "QProgressBar::chunk { background-color: #a8dca0; }"));
  account_progress_bar_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  account_progress_bar_->hide();
  status_pane_ = new QLabel(status_cell);
  status_pane_->setObjectName(QStringLiteral("status_pane"));
  status_pane_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  status_pane_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  stack->addWidget(account_progress_bar_, 0, 0);
  stack->addWidget(status_pane_, 0, 0);  // created last: drawn over the bar
  状态条1->addWidget(credit_pane_, 0);
  状态条1->addWidget(status_cell, 1);
  setStatusBar(状态条1);

  // Never added to a menu bar: the window shows none.
  album_menu_ = new QMenu(text(kAlbumMenuTitle), this);
  album_menu_->setObjectName(text(kAlbumMenuTitle));

  layout()->setSizeConstraint(QLayout::SetFixedSize);
  move(50, 50);

  // The keyboard follows the task: the number, its OK, the list, then the settings
  // from the folder to Stop. The number box has the focus when the window opens.
  QWidget* const tab_order[] = {编辑框2,         按钮_确定,     超级列表框1,
                                编辑框_保存路径, 按钮_选择目录, 单选框_照片名字,
                                单选框_照片ID,   按钮2,         按钮1};
  for (std::size_t i = 1; i < std::size(tab_order); ++i) {
    setTabOrder(tab_order[i - 1], tab_order[i]);
  }
  编辑框2->setFocus(Qt::OtherFocusReason);
}

void MainWindow::wire_events() {
  编辑框2->installEventFilter(this);
  超级列表框1->installEventFilter(this);
  connect(按钮_确定, &QPushButton::clicked, this, [this] { on_ok_clicked(); });
  connect(超级列表框1->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { show_cover_preview(); });
  connect(超级列表框1, &QWidget::customContextMenuRequested, this, [this](const QPoint& where) {
    if (超级列表框1->indexAt(where).isValid()) {
      show_album_menu();
    }
  });
  connect(按钮_选择目录, &QPushButton::clicked, this, [this] { on_choose_folder_clicked(); });
  connect(单选框_照片名字, &QRadioButton::clicked, this, [this] { on_name_radio_clicked(); });
  connect(按钮2, &QPushButton::clicked, this, [this] { on_start_clicked(); });
  connect(按钮1, &QPushButton::clicked, this, [this] { on_stop_clicked(); });
  // Esc stops an album list load, wherever the focus is; a download goes on.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] { stop_loads(); });
  download_action_ =
      album_menu_->addAction(text(kDownloadMenuItem), this, [this] { on_download_menu(); });
  album_menu_->addAction(text(kOpenPageMenuItem), this, [this] { open_album_page(); });
  download_all_action_ =
      album_menu_->addAction(text(kDownloadAllMenuItem), this, [this] { on_download_all_menu(); });
  connect(album_list_model_, &QAbstractItemModel::modelReset, this,
          [this] { refresh_download_actions(); });
  refresh_download_actions();
  for (HyperlinkLabel* link : {超级链接框2, 超级链接框1}) {
    connect(link, &HyperlinkLabel::open_requested, this,
            [this](const QString& address) { services_.open_url(address); });
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == 编辑框2 && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    on_qq_key_down(enter ? kEnterKeyCode : key->key(), shift_state_of(key->modifiers()));
    return enter;  // Enter is used up here; every other key goes on to the box
  }
  if (watched == 超级列表框1 && event->type() == QEvent::KeyPress) {
    return on_list_key(*static_cast<QKeyEvent*>(event));
  }
  if (watched == 超级列表框1 && event->type() == QEvent::ContextMenu &&
      static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
    show_album_menu_at_row();
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!closing_) {
    closing_ = true;
    if (account_runner_) {
      account_runner_->stop();
    }
    emit closing();
  }
  QMainWindow::closeEvent(event);
}

void MainWindow::on_window_created() {
  编辑框_保存路径->setText(first_save_folder(services_.program_folder()));
}

void MainWindow::on_qq_key_down(int key_code, int /*shift_state*/) {
  // While an account download runs, Enter waits like the disabled 确定: a load then would
  // show another account's list beside the run's status.
  if (key_code == kEnterKeyCode && !account_download_running()) {
    on_ok_clicked();
  }
}

void MainWindow::on_ok_clicked() {
  current_qq = 编辑框2->text().toStdString();
  set_status_text(kLoadingText);
  按钮_确定->setEnabled(false);
  按钮1->setEnabled(true);  // stops the load
  ++loads_running_;
  const AlbumRowsLoad load = load_album_list();
  --loads_running_;
  if (load.failure == AlbumLoadFailure::none) {
    set_status_text(loaded_text(album_list_model_->rowCount()));
  } else if (load.failure == AlbumLoadFailure::given_up) {
    set_status_text(kLoadStoppedText);
  } else {
    set_status_text(
        album_list_refused_text(album_load_failure_cause(load.failure, load.http_status)));
  }
  按钮_确定->setEnabled(!account_download_running());
  按钮1->setEnabled(loads_running_ > 0 || album_download_running_ || account_download_running());
}

AlbumRowsLoad MainWindow::load_album_list() {
  // The lookup, the fetch, the parse and the walk run on a worker, since a large reply
  // takes seconds to read; this thread waits in the pump meanwhile, so the window
  // repaints, closes, stops the load, and a second Enter nests a load of its own. The
  // worker keeps its own copies: a nested load may replace current_qq while this one
  // waits.
  struct Load {
    AlbumRowsLoad result;
    std::vector<std::string> covers;
  };
  const auto load = std::make_shared<Load>();
  const auto done = std::make_shared<std::atomic<bool>>(false);
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  std::erase_if(unfinished_loads_, [](const auto& left) { return left.second->load(); });
  load_stops_.push_back(stop);
  EventPump& pump = current_event_pump();
  // A stopped load's requests give up at once where the pump allows it; the blocking
  // default pump (no window) ends them at their limits.
  QtEventPump* const qt_pump = dynamic_cast<QtEventPump*>(&pump);
  const std::string qq_number = current_qq;
  std::jthread worker([load, done, stop, hosts = hosts_, qq_number, &pump, qt_pump] {
    const auto keep_going = [stop] { return !stop->load(); };
    {
      std::optional<QtEventPump::GiveUpScope> scope;
      if (qt_pump != nullptr) scope.emplace(*qt_pump, [stop] { return stop->load(); });
      load->result = load_album_rows(hosts, qq_number, keep_going);
    }
    if (stop->load()) {
      load->result = {std::nullopt, AlbumLoadFailure::given_up, 0};
    }
    if (load->result.rows) {
      // The cover URLs move out of the rows: the list needs them only through cover_urls.
      load->covers.reserve(load->result.rows->size());
      for (AlbumRow& row : *load->result.rows) {
        load->covers.push_back(std::move(row.cover_url));
      }
    }
    done->store(true);
    pump.wake();
  });
  const bool finished = pump.wait_until([&] { return done->load() || stop->load(); },
                                        EventPump::Clock::now() + kLoadWaitLimit);
  std::erase(load_stops_, stop);
  if (!finished || !done->load()) {
    // Stopped, or the window is closing: the handler unwinds now, the worker is joined
    // later; the list shown stays.
    stop->store(true);
    pump.wake();
    unfinished_loads_.emplace_back(std::move(worker), done);
    return {std::nullopt, AlbumLoadFailure::given_up, 0};
  }
  worker.join();
  if (!load->result.rows) {
    return std::move(load->result);
  }

  // From here to the end nothing waits, so no other handler sees the list and
  // cover_urls apart; the reset changes the current row without a signal, so the cover
  // of a row of the old list goes with it.
  cover_urls = std::move(load->covers);
  album_list_model_->set_rows(std::move(*load->result.rows));
  图片框2->clear();
  list_qq_ = qq_number;
  return {};
}

void MainWindow::stop_loads() {
  for (const auto& stop : load_stops_) {
    stop->store(true);
  }
  current_event_pump().wake();
}

void MainWindow::show_cover_preview() {
  const int row = current_row();
  if (row < 0) {
    return;
  }
  const auto known = static_cast<int>(cover_urls.size());
  if (album_list_model_->rowCount() > known || row >= known) {
    return;
  }
  // A copy: a load that runs while the cover is fetched replaces cover_urls.
  const std::string url = cover_urls[static_cast<std::size_t>(row)];
  const std::string bytes = fetch_cover(url);

  QPixmap cover;
  if (bytes.empty() || !cover.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                                           static_cast<uint>(bytes.size()))) {
    图片框2->clear();
    return;
  }
  图片框2->setPixmap(
      cover.scaled(kCoverSize, kCoverSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

void MainWindow::show_album_menu() {
  if (current_row() < 0) {
    return;
  }
  album_menu_->popup(QCursor::pos());
}

void MainWindow::show_album_menu_at_row() {
  const int row = current_row();
  if (row < 0 || !超级列表框1->selectionModel()->isRowSelected(row, QModelIndex())) {
    return;
  }
  const QRect shown = 超级列表框1->visualRect(album_list_model_->index(row, 0));
  // Just below the row's text, where a person reading the row looks.
  const QPoint at(shown.left() + shown.height(), shown.bottom());
  album_menu_->popup(超级列表框1->viewport()->mapToGlobal(at));
}

bool MainWindow::on_list_key(const QKeyEvent& key) {
  if (key.key() == Qt::Key_Menu ||
      (key.key() == Qt::Key_F10 && key.modifiers() == Qt::ShiftModifier)) {
    show_album_menu_at_row();
    return true;
  }
  // With no row selected, the view's current row is one it set itself on taking the
  // focus; a step from there would skip that row, so the first step selects the row
  // at the top instead.
  const bool step = key.key() == Qt::Key_Down || key.key() == Qt::Key_Up ||
                    key.key() == Qt::Key_PageDown || key.key() == Qt::Key_PageUp;
  if (step && key.modifiers() == Qt::NoModifier && album_list_model_->rowCount() > 0 &&
      !超级列表框1->selectionModel()->hasSelection()) {
    超级列表框1->setCurrentIndex(album_list_model_->index(0, 0));
    return true;
  }
  return false;
}

void MainWindow::open_album_page() {
  const AlbumRow* row = album_list_model_->row_at(current_row());
  if (row == nullptr) {
    return;
  }
  const std::string url = album_page_url(hosts_, current_qq, row->album_id);
  超级链接框1->set_address(QString::fromStdString(url));
  超级链接框1->open();
}

void MainWindow::on_choose_folder_clicked() {
  const QString folder = choose_folder(this, text(kChooseSaveFolderTitle));
  if (!folder.isEmpty() && folder != text(kNothingChosen)) {
    编辑框_保存路径->setText(folder);
  }
}

QString MainWindow::choose_folder(QWidget* owner, const QString& title) {
  const QString chosen =
      services_.pick_folder(owner, title.isEmpty() ? text(kChooseFolderDefaultTitle) : title);
  const QString cleaned = chosen.isEmpty() ? QString() : QDir::cleanPath(chosen);
  const QString display_name = cleaned.section(QLatin1Char('/'), -1).trimmed();

  if (display_name.contains(QLatin1Char('?')) || cleaned.isEmpty() ||
      !QDir::isAbsolutePath(cleaned)) {
    return text(kNothingChosen);
  }
  return with_one_trailing_separator(cleaned);
}

void MainWindow::on_name_radio_clicked() {}

int MainWindow::current_row() const {
  const QModelIndex current = 超级列表框1->currentIndex();
  return current.isValid() ? current.row() : -1;
}

void MainWindow::on_stop_clicked() {
  stop_loads();
  ::qqalbum::stop_requested = 1;
  if (account_runner_) {
    account_runner_->stop();
  }
}

void MainWindow::on_start_clicked() {
  const QModelIndexList selected = 超级列表框1->selectionModel()->selectedRows();
  const AlbumRow* row =
      selected.isEmpty() ? nullptr : album_list_model_->row_at(selected.first().row());
  if (row == nullptr) {
    return;
  }
  // Everything is read now: the row may be gone by the time the run looks again.
  AlbumJob job;
  job.qq_number = current_qq;
  job.album_id = row->album_id;
  job.album_name = row->name;
  job.photo_total = photo_total_from_text(row->photo_count);
  job.privacy = row->privacy;
  job.save_folder = 编辑框_保存路径->text().toStdString();
  job.name_by_photo_name = 单选框_照片名字->isChecked();
  download_album(hosts_, job, *this);
}

void MainWindow::on_download_menu() {
  on_start_clicked();
}

void MainWindow::on_download_all_menu() {
  if (account_download_running() || album_list_model_->rowCount() == 0) {
    return;
  }
  const std::string folder = 编辑框_保存路径->text().toStdString();
  // Nothing at all there: the album download's box. The path ends in a separator,
  // which a file before it would fail on, so the name is looked at without it.
  std::string bare = folder;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(bare, error))) {
    show_message_box(kNoSaveFolderText, kMessageCaption);
    return;
  }
  // A folder every album and photo would fail in is said once, with its cause, before
  // anything starts.
  const FailureKind unusable = check_save_folder(folder);
  if (unusable != FailureKind::none) {
    set_status_text(account_folder_unusable_text(failure_cause_text(unusable)));
    return;
  }
  AccountSettings settings;
  settings.qq = list_qq_;
  settings.all = true;
  settings.output_dir = folder;
  settings.name_by = NameBy::photo_name;  // album folders by name, as the album download
  settings.transfer.jobs = kWindowAccountJobs;
  AccountCatalogue catalogue = account_catalogue(hosts_, list_qq_);
  // The run downloads the list the user sees instead of fetching and parsing it again;
  // the copy is the run's own, so a later load cannot change it under the worker.
  catalogue.albums = [rows = std::make_shared<std::vector<AlbumRow>>(
                          album_list_model_->rows())]() -> std::optional<std::vector<AlbumRow>> {
    return std::move(*rows);  // asked once per run
  };
  if (!单选框_照片名字->isChecked()) {
    catalogue = photos_named_by_id(std::move(catalogue));
  }

  account_runner_.reset();  // the last run's worker has ended: joined at once
  account_runner_ = std::make_unique<AccountRunner>(
      std::move(settings), std::move(catalogue), [this] { show_account_progress(); },
      [this](const AccountOutcome& outcome) { finish_account_download(outcome); });

  按钮2->setEnabled(false);
  按钮_确定->setEnabled(false);
  按钮1->setEnabled(true);
  refresh_download_actions();
  account_progress_bar_->setRange(0, 1);
  account_progress_bar_->setValue(0);
  account_progress_bar_->show();
  show_account_progress();
}

bool MainWindow::account_download_running() const {
  return account_runner_ != nullptr && account_runner_->running();
}

void MainWindow::refresh_download_actions() {
  const bool account = account_download_running();
  download_action_->setEnabled(!account);
  download_all_action_->setEnabled(!account && !album_download_running_ &&
                                   album_list_model_->rowCount() > 0);
}

void MainWindow::show_account_progress() {
  const AccountTally& tally = account_runner_->tally();
  const PhotoCounts& counts = tally.counts();
  show_account_progress_line(tally.album(), tally.albums(), tally.photos_done(),
                             tally.photos_known(), counts.saved, counts.failed);
  // A determinate bar also before any photo is known: 0 of 1.
  account_progress_bar_->setRange(0, std::max(tally.photos_known(), 1));
  account_progress_bar_->setValue(tally.photos_done());
}

AccountOutcome outcome_with_every_photo(AccountOutcome outcome, const AccountTally& tally) {
  // What the lists named and never ended: the rest of the started albums, and the counts
  // the album list claimed for the albums never begun (their photo lists never came).
  outcome.photos.not_tried =
      std::max(outcome.photos.not_tried, tally.photos_known() - tally.photos_done());
  return outcome;
}

std::string account_end_text(const AccountOutcome& outcome, EndTextForm form) {
  const PhotoCounts& counts = outcome.photos;
  if (outcome.album_list_failed && !outcome.interrupted) {
    return kAccountListFailedText;
  }
  if (outcome.engine_failed && !outcome.interrupted) {
    return kAccountEngineFailedText;
  }
  const char* heading = "全部相册下载完成!!  ";
  const char* short_heading = "完成";
  if (outcome.interrupted) {
    heading = kDownloadStoppedText;
    short_heading = "已停止";
  } else if (outcome.disk_full) {
    heading = "错误：磁盘已满，下载已中止!!  ";
    short_heading = "磁盘已满";
  } else if (counts.failed > 0 || outcome.failed_albums > 0) {
    heading = nullptr;
    short_heading = "结束";
  }
  if (form == EndTextForm::whole) {
    if (heading == nullptr) {
      return account_ended_text(counts.saved, counts.present, counts.failed, outcome.failed_albums,
                                outcome.skipped_albums, counts.not_tried);
    }
    return heading + account_counts_text(counts.saved, counts.present, counts.failed,
                                         outcome.skipped_albums, counts.not_tried);
  }
  // The shorter forms leave out the counts that are 0 (the saved and failed photos stay),
  // and the shortest also the heading's words, the units, and the photos already there
  // and albums skipped: what was saved, what failed, what was never started.
  const bool shortest = form == EndTextForm::shortest;
  std::string text = shortest ? std::string(short_heading) + "："
                     : heading == nullptr
                         ? "全部相册下载结束，有 " +
                               failed_what_text(counts.failed, outcome.failed_albums) + "失败  "
                         : std::string(heading);
  const auto add = [&](const char* word, int count, const char* unit, bool always) {
    if (count == 0 && !always) return;
    text += word;
    text += ' ';
    text += std::to_string(count);
    if (!shortest) {
      text += ' ';
      text += unit;
    }
    text += "  ";
  };
  add("已保存", counts.saved, "张", true);
  if (!shortest) add("已有", counts.present, "张", false);
  add("失败", counts.failed, "张", heading != nullptr || shortest);
  add("未下载", counts.not_tried, "张", false);
  if (!shortest) add("跳过", outcome.skipped_albums, "个相册", false);
  if (shortest && outcome.failed_albums > 0) add("相册失败", outcome.failed_albums, "个", true);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void MainWindow::finish_account_download(const AccountOutcome& reported) {
  account_progress_bar_->hide();
  const AccountTally& tally = account_runner_->tally();
  const AccountOutcome outcome = outcome_with_every_photo(reported, tally);
  std::vector<std::string> forms = {account_end_text(outcome, EndTextForm::whole),
                                    account_end_text(outcome, EndTextForm::without_zeros),
                                    account_end_text(outcome, EndTextForm::shortest)};
  // A photo that is there under any name is present: naming by ID makes no second file
  // of it, which the longer forms say.
  if (!单选框_照片名字->isChecked() && outcome.photos.present > 0 && !outcome.interrupted) {
    forms.insert(forms.begin() + 1, forms[1] + kPresentKeptByIdNote);
    forms[0] += kPresentKeptByIdNote;
  }
  show_status_forms(forms);
  按钮2->setEnabled(true);
  按钮1->setEnabled(false);
  按钮_确定->setEnabled(loads_running_ == 0);
  refresh_download_actions();

  if (outcome.interrupted || closing_ || tally.failures_total() == 0) {
    return;
  }
  const FailureBoxTexts texts = failure_box_texts(tally, &outcome);
  services_.show_failure_box(this, QString::fromStdString(texts.summary),
                             QString::fromStdString(texts.details), text(kMessageCaption));
}

void MainWindow::show_status_forms(const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    if (&form == &forms.back() ||
        status_text_fits(QString::fromStdString(form), kStatusPixelSizeMin)) {
      set_status_text(form);
      // A shorter form keeps the whole text in the tool tip.
      if (&form != &forms.front()) status_pane_->setToolTip(QString::fromStdString(forms.front()));
      return;
    }
  }
}

void MainWindow::show_account_progress_line(int album, int albums, int done, int known, int saved,
                                            int failed) {
  // The album part goes first, then the heading; the failure count always stays.
  const std::string forms[] = {
      account_progress_text(album, albums, done, known, saved, failed),
      account_progress_short_text(done, known, saved, failed),
  };
  for (const std::string& form : forms) {
    if (status_text_fits(QString::fromStdString(form), kStatusPixelSizeMin)) {
      set_status_text(form);
      return;
    }
  }
  set_status_text(account_progress_shortest_text(done, known, saved, failed));
}

bool MainWindow::status_text_fits(const QString& shown, int pixel_size) const {
  QFont font = status_pane_->font();
  font.setPixelSize(pixel_size);
  const QFontMetrics metrics(font);
  return metrics.horizontalAdvance(shown) + metrics.horizontalAdvance(QLatin1Char('x')) <=
         status_pane_->contentsRect().width();
}

void MainWindow::set_status_text(const std::string& text) {
  const QString shown = QString::fromStdString(text);
  // The pane's width is fixed: a text too long for it at the window's font size is
  // drawn smaller, down to kStatusPixelSizeMin; beyond that it is cut at the edge and
  // the whole text is the pane's tool tip.
  int pixel_size = kFontPixelSize;
  while (pixel_size > kStatusPixelSizeMin && !status_text_fits(shown, pixel_size)) {
    --pixel_size;
  }
  const bool cut = !status_text_fits(shown, pixel_size);
  QFont font = status_pane_->font();
  font.setPixelSize(pixel_size);
  status_pane_->setFont(font);
  status_pane_->setToolTip(cut ? shown : QString());
  status_pane_->setText(shown);
}

void MainWindow::set_running(bool running) {
  按钮2->setEnabled(!running);
  按钮1->setEnabled(running);
  album_download_running_ = running;
  refresh_download_actions();
}

void MainWindow::show_message_box(const std::string& text, const std::string& caption) {
  services_.show_message_box(this, QString::fromStdString(text), QString::fromStdString(caption));
}

void MainWindow::dispatch_pending_events() {
  current_event_pump().dispatch_pending();
}

void MainWindow::dispatch_pending_events_except_input() {
  current_event_pump().dispatch_pending_except_input();
}

bool MainWindow::stop_requested() const {
  return closing_ || ::qqalbum::stop_requested != 0;
}

void MainWindow::set_stop_requested(bool requested) {
  ::qqalbum::stop_requested = requested ? 1 : 0;
}

}  // namespace qqalbum
