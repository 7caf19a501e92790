#pragma once
// The program's only window: QQ number input, album list, cover preview, download
// settings and the status bar, with the handlers wired to them. Every handler runs on
// the window thread; requests wait through the installed event pump, so handlers can
// run nested inside one another. Two kinds of work run on workers while the window
// thread goes on dispatching: an album list load (lookup, fetch, parse and walk; the
// rows are applied on the window thread) and the account download, whose reports
// reach the window only as queued calls.

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <QVector>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalogue/album_list.h"
#include "catalogue/service_hosts.h"
#include "download/album_download.h"
#include "download/failure_kind.h"

class QAction;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTreeView;

namespace qqalbum {

struct AccountOutcome;
class AccountRunner;
class AccountTally;
class AlbumListModel;
class DesktopServices;
class HyperlinkLabel;

// Title of the window.
inline constexpr const char* kWindowTitle = "QuorvixQQ相册图片批量下载器v1.0";
// Text of the credit pane, there from start to end.
inline constexpr const char* kCreditText = "qqalbum · 开源相册下载工具";
// Key code of Enter as on_qq_key_down receives it.
inline constexpr int kEnterKeyCode = 13;
// Photos an account download from the window fetches at once.
inline constexpr int kWindowAccountJobs = 4;
// What choose_folder gives when nothing usable was chosen: one backslash, which no
// absolute folder path here is, so the root "/" stays a folder the user can choose.
inline constexpr const char* kNothingChosen = "\\";

// `path` in native separators ending in exactly one separator; a path that is only
// separators (the root) gives one separator, "" gives one separator too.
QString with_one_trailing_separator(const QString& path);

// Whether `folder` (absolute) is, or lies below, a folder of the system's own files
// ("/", /usr, /bin, /lib, /opt, /snap, /etc, /var...) or `home`/.local, where
// programs are installed for one user; "" and relative paths count as system folders.
bool is_installed_program_folder(const QString& folder, const QString& home);

// The save folder suggested at start, decided from what the caller found out:
// `program_dir` when `program_dir_writable` and it is not an installed program's
// folder (a build or unpacked folder run in place), else `pictures` when not "",
// else `home` when not "", else `program_dir`; with one trailing separator.
QString first_save_folder_choice(const QString& program_dir, bool program_dir_writable,
                                 const QString& pictures, const QString& home);

// first_save_folder_choice() with the file system asked: whether a file can be made
// in `program_dir`, and the user's Pictures folder (XDG), created here when missing
// and chosen; a Pictures folder that cannot be created gives the home folder instead.
QString first_save_folder(const QString& program_dir);

// The leading decimal number of `text` (blanks, a sign, digits, a fraction) truncated
// toward zero; 0 when it starts with no number, clamped to the int range.
int photo_total_from_text(std::string_view text);

// The forms of an account download's end text, longest first.
enum class EndTextForm {
  whole,          // every count with its unit
  without_zeros,  // the counts that are 0 left out (saved and failures stay)
  shortest,       // a one-word heading, the counts without units
};

// The status text that ends an account download: stopped, the list failed, the
// transfers could not start, the disk filled, some failed, or all done; each with the
// counts, the photos never started among them when there are some.
std::string account_end_text(const AccountOutcome& outcome, EndTextForm form = EndTextForm::whole);

// `outcome` with photos.not_tried counting every photo the lists named that never
// ended, as `tally` heard them: the albums' claimed counts for those never begun too.
AccountOutcome outcome_with_every_photo(AccountOutcome outcome, const AccountTally& tally);

class MainWindow : public QMainWindow, public DownloadUi {
  Q_OBJECT

 public:
  // Builds every control in its fixed place; `services` must outlive the window.
  // Runs on_window_created before returning.
  MainWindow(ServiceHosts hosts, DesktopServices& services, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Controls, named as in the window design (also their object names); owned by
  // their Qt parents.
  QGroupBox* 分组框1 = nullptr;             // frame around the QQ number row
  QLabel* 标签2 = nullptr;                  // caption "QQ号：" of the QQ number box
  QLineEdit* 编辑框2 = nullptr;             // the QQ number box: up to 10 digits; Enter loads
  QPushButton* 按钮_确定 = nullptr;         // OK "确定": loads the album list of the number
  QTreeView* 超级列表框1 = nullptr;         // the album list: one row per album, icon by privacy
  QLabel* 标签3 = nullptr;                  // caption "相册封面：" above the cover
  QLabel* 图片框2 = nullptr;                // cover preview of the current row, 100x100
  QGroupBox* 分组框4 = nullptr;             // frame "下载设置" of the download settings
  QLabel* 标签1 = nullptr;                  // caption "保存路径：" of the save folder box
  QLineEdit* 编辑框_保存路径 = nullptr;     // save folder, read-only, ends in one separator
  QPushButton* 按钮_选择目录 = nullptr;     // "选择": the folder dialog for the save folder
  QRadioButton* 单选框_照片名字 = nullptr;  // files named after the photo's name (default)
  QRadioButton* 单选框_照片ID = nullptr;    // files named after the photo's ID
  QPushButton* 按钮2 = nullptr;             // Start "开始下载": downloads the selected album
  QPushButton* 按钮1 = nullptr;           // Stop "停止下载": enabled only while a download runs
  HyperlinkLabel* 超级链接框2 = nullptr;  // "检查更新": opens the update page
  HyperlinkLabel* 超级链接框1 = nullptr;  // hidden; opens the album page (popup menu)
  QStatusBar* 状态条1 = nullptr;          // credit pane and status pane

  // Pane 0 of 状态条1 (the credit line) and pane 1 (written only by set_status_text).
  QLabel* credit_pane() const { return credit_pane_; }
  QLabel* status_pane() const { return status_pane_; }
  // The hidden menu "相册下载", only ever shown as a popup over the album list.
  QMenu* album_menu() const { return album_menu_; }
  // The menu's items "下载相册" and "下载全部相册".
  QAction* download_action() const { return download_action_; }
  QAction* download_all_action() const { return download_all_action_; }
  // The status bar's bar of an account download's photos, shown only while one runs.
  QProgressBar* account_progress_bar() const { return account_progress_bar_; }
  // The rows of 超级列表框1 (its model).
  AlbumListModel* album_list_model() const { return album_list_model_; }

  // Puts first_save_folder() of the services' program folder into 编辑框_保存路径.
  void on_window_created();
  // Enter (13) runs on_ok_clicked whatever the state of 按钮_确定, except while an
  // account download runs (then nothing, as 确定 is disabled); other keys nothing.
  void on_qq_key_down(int key_code, int shift_state);
  // Loads the album list of the number in 编辑框2 and reports the row count, or, when
  // the list shown before stays, why (a stop included). 按钮1 (and Esc) stops the
  // load meanwhile.
  void on_ok_clicked();
  // Replaces the rows and cover_urls with the current_qq account's albums, and clears
  // the cover; keeps all three when the load fails or is stopped, and says why in the
  // result (failure none when the rows came). Each row keeps its whole values; the list
  // shows long ones cut short.
  AlbumRowsLoad load_album_list();
  // Stops every album list load under way: each keeps the list shown before.
  void stop_loads();
  // Fetches the current row's cover into 图片框2 (fitted into 100x100); an empty
  // reply clears it; nothing when no row is current or cover_urls is short.
  void show_cover_preview();
  // Pops up "相册下载" at the mouse; nothing when no row is current.
  void show_album_menu();
  // Pops up "相册下载" just below the current row, for Shift+F10 and the Menu key;
  // nothing when no row is current and selected.
  void show_album_menu_at_row();
  // Opens the current row's album page through 超级链接框1; nothing without a row.
  void open_album_page();
  // Stores a chosen folder in 编辑框_保存路径; keeps the old one on cancel.
  void on_choose_folder_clicked();
  // The folder the user picks, ending in one separator (the root is one separator);
  // kNothingChosen when the dialog was cancelled or gave nothing usable (also a
  // display name with "?").
  QString choose_folder(QWidget* owner, const QString& title);
  // Does nothing: the radio buttons select themselves.
  void on_name_radio_clicked();
  // Raises stop_requested; also stops a running account download and every album list
  // load at once.
  void on_stop_clicked();
  // Downloads the selected row's album; nothing when no row is selected.
  void on_start_clicked();
  // Runs on_start_clicked, also while 按钮2 is disabled.
  void on_download_menu();
  // Starts the account download of the account whose list is shown on a worker: every
  // public album of that list (it is not fetched again) into the save folder with the
  // chosen naming rule, kWindowAccountJobs photos at once, resuming .part files; returns
  // at once. Nothing when the list is empty or an account download runs; a missing save
  // folder gets the album download's message box instead, and one that cannot be
  // written (read-only, no permission, not a folder) a status text with the cause.
  void on_download_all_menu();
  // true from the start of an account download until its end is shown.
  bool account_download_running() const;

  // The account download's progress line in the status pane: the whole line when it
  // fits the pane at the smallest status font, else without the album part, else the
  // shortest form; the failure count is in every form.
  void show_account_progress_line(int album, int albums, int done, int known, int saved,
                                  int failed);

  // The first of `forms` that fits the status pane at the smallest status font, else
  // the last; a shorter form than the first keeps the first in the tool tip.
  void show_status_forms(const std::vector<std::string>& forms);

  // DownloadUi. set_status_text is the only writer of the status pane (UTF-8).
  void set_status_text(const std::string& text) override;
  void set_running(bool running) override;
  void show_message_box(const std::string& text, const std::string& caption) override;
  void dispatch_pending_events() override;
  // Repaints and close requests during a photo; clicks (Stop too) wait for the next
  // dispatch_pending_events() between photos. Nothing once the window is closing.
  void dispatch_pending_events_except_input() override;
  bool stop_requested() const override;
  // true once the window is closing: a photo being fetched is then aborted.
  bool window_closing() const override { return closing_; }
  void set_stop_requested(bool requested) override;

  // True once the window has been closed; waits and downloads then give up.
  bool is_closing() const { return closing_; }

 signals:
  // The window is closing; emitted once, before it hides (the pump shuts down here).
  void closing();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_controls();
  void wire_events();
  // A key pressed in 超级列表框1: the menu keys open the album menu at the row, and a
  // first step with no row selected selects the top row; true when the key is used up.
  bool on_list_key(const QKeyEvent& key);
  // The current row of 超级列表框1, -1 when none.
  int current_row() const;
  // The menu's download items enabled as the rows and the running downloads allow.
  void refresh_download_actions();
  // Whether `shown` fits the status pane whole at `pixel_size`, with room for one more
  // character.
  bool status_text_fits(const QString& shown, int pixel_size) const;
  // The progress line and bar from the running account download's tally.
  void show_account_progress();
  // The end of an account download: status text, controls, failures.
  void finish_account_download(const AccountOutcome& reported);

  ServiceHosts hosts_;
  DesktopServices& services_;
  QVector<QIcon> album_icons_;  // indexed by AlbumPrivacy
  QLabel* credit_pane_ = nullptr;
  QLabel* status_pane_ = nullptr;
  QProgressBar* account_progress_bar_ = nullptr;
  QMenu* album_menu_ = nullptr;
  QAction* download_action_ = nullptr;
  QAction* download_all_action_ = nullptr;
  AlbumListModel* album_list_model_ = nullptr;  // owned by the window
  bool closing_ = false;
  bool album_download_running_ = false;  // between set_running(true) and set_running(false)
  int loads_running_ = 0;                // on_ok_clicked calls under way, nested ones too
  // The account whose rows the list shows (a failed load keeps both).
  std::string list_qq_;
  // The last account download; kept after its end until the next one starts.
  std::unique_ptr<AccountRunner> account_runner_;
  // The stop flags of the album list loads under way, nested ones too.
  std::vector<std::shared_ptr<std::atomic<bool>>> load_stops_;
  // Album list loads whose handler gave up waiting (stopped, or the window closed)
  // while their worker still ran, with the flag it raises when done; the finished ones
  // are joined when the next load starts, the rest when the window goes.
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> unfinished_loads_;
};

}  // namespace qqalbum
