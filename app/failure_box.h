#pragma once
// The box at the end of an account download that had failures: one line per cause with
// its count above, the first failures of each cause in a scrollable list that the
// "显示详细信息" button shows and hides, and 确定. It sizes itself to the height it is
// given, so it never grows past the screen whatever the number of failures.

#include <QDialog>
#include <QString>
#include <string>

#include "app/account_run.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace qqalbum {

class FailureBox final : public QDialog {
  Q_OBJECT

 public:
  // Width of the box: narrower than the window it reports to.
  static constexpr int kWidth = 440;

  // `summary` above (plain text, one line per cause), `details` in the list (plain
  // text); `caption` is the title. The box, its details shown or not, stays within
  // `max_height` pixels (its frame aside), down to a list of three lines; a smaller
  // `max_height` is not kept. Takes `owner`'s font when there is an owner.
  FailureBox(const QString& summary, const QString& details, const QString& caption, int max_height,
             QWidget* owner = nullptr);

  QLabel* summary() const { return summary_; }
  QPlainTextEdit* details() const { return details_; }
  // "显示详细信息" / "隐藏详细信息": shows or hides the list.
  QPushButton* details_button() const { return details_button_; }
  QPushButton* ok_button() const { return ok_button_; }

 private:
  // Shows or hides the list, with the matching button text and height.
  void show_details(bool shown);

  QLabel* summary_ = nullptr;
  QPlainTextEdit* details_ = nullptr;
  QPushButton* details_button_ = nullptr;
  QPushButton* ok_button_ = nullptr;
};

// Causes the box's text lists at most; the rest are summed in one line.
inline constexpr int kCauseLinesShown = 8;

// The failure box's texts for one account download, UTF-8.
struct FailureBoxTexts {
  std::string summary;  // what failed, one line per cause with its count, the note
  std::string details;  // each cause's first failures, in the summary's order
};

// The texts for `tally`'s failures: causes with the most failures first (in the order
// they first came when equal), at most kCauseLinesShown of them, then one line for the
// rest, then, when `outcome` (given) counts photos never started, a line with how many
// and why; in the details, each cause's kept failures, then how many were left out.
FailureBoxTexts failure_box_texts(const AccountTally& tally,
                                  const AccountOutcome* outcome = nullptr);

// The available height of the screen `owner` is on (the primary screen without one);
// 0 when there is no screen.
int available_screen_height(const QWidget* owner);

}  // namespace qqalbum
