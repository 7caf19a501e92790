/*
 * Builds the failure box and turns an account tally into its summary and details texts. The
 * constructor stacks the icon and summary, the details list and the buttons in a fixed-size
 * column. It measures the box with the list hidden and gives the list as many whole text lines as
 * the remaining height allows, from three to fourteen. show_details shows or hides the list and
 * refits the box; the details button flips the current state. failure_box_texts puts the causes in
 * one sorted order, which the summary lines and the detail blocks both follow.
 */
#include "app/failure_box.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <numeric>
#include <vector>

#include "app/window_texts.h"
#include "download/failure_texts.h"

namespace qqalbum {

namespace {

constexpr const char* kShowDetailsText = "显示详细信息";
constexpr const char* kHideDetailsText = "隐藏详细信息";
constexpr const char* kOkText = "确定";
// Lines the list shows at most and at least before it scrolls.
constexpr int kDetailLinesMax = 14;
constexpr int kDetailLinesMin = 3;

}  // namespace

FailureBox::FailureBox(const QString& summary, const QString& details, const QString& caption,
                       int max_height, QWidget* owner)
    : QDialog(owner) {
  setWindowTitle(caption);
  // This is set before any measuring: the list's line spacing and the box's height without the
  // list below both follow this font.
  if (owner != nullptr) setFont(owner->font());

  auto* icon = new QLabel(this);
  const int icon_size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()
                      ->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, this)
                      .pixmap(icon_size, icon_size));
  icon->setAlignment(Qt::AlignTop);
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("failure_summary"));
  summary_->setTextFormat(Qt::PlainText);
  summary_->setWordWrap(true);
  summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  summary_->setText(summary);
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addWidget(summary_, 1);

  details_ = new QPlainTextEdit(this);
  details_->setObjectName(QStringLiteral("failure_details"));
  details_->setReadOnly(true);
  details_->setPlainText(details);
  details_->setLineWrapMode(QPlainTextEdit::WidgetWidth);

  details_button_ = new QPushButton(QString::fromUtf8(kShowDetailsText), this);
  details_button_->setAutoDefault(false);
  ok_button_ = new QPushButton(QString::fromUtf8(kOkText), this);
  ok_button_->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(details_button_);
  buttons->addStretch(1);
  buttons->addWidget(ok_button_);

  auto* column = new QVBoxLayout(this);
  column->addLayout(top);
  column->addWidget(details_);
  column->addLayout(buttons);
  column->setSizeConstraint(QLayout::SetFixedSize);
  // The list sets the width: a fixed-size layout would otherwise shrink the box to its
  // shortest line.
  const QMargins margins = column->contentsMargins();
  details_->setFixedWidth(kWidth - margins.left() - margins.right());

  // The list gets what the height leaves beside everything else, within its bounds.
  details_->hide();
  // The list is hidden here, so this height covers only the summary, the buttons and the margins.
  const int without_list = sizeHint().height();
  const QFontMetrics metrics(details_->font());
  const int frame =
      details_->frameWidth() * 2 + static_cast<int>(details_->document()->documentMargin() * 2);
  // A shown list adds one more layout gap, so that gap comes off the room too.
  const int room = max_height - without_list - column->spacing();
  // Room 300, frame 10 and spacing 14 give 290/14 = 20 lines, capped at 14. Room 40 gives 2 lines,
  // raised to 3, so the box then passes max_height. The max with 1 keeps a zero line spacing from
  // dividing by zero.
  const int lines = std::clamp((room - frame) / std::max(metrics.lineSpacing(), 1), kDetailLinesMin,
                               kDetailLinesMax);
  details_->setFixedHeight(lines * metrics.lineSpacing() + frame);

  connect(details_button_, &QPushButton::clicked, this,
          [this] { show_details(details_->isHidden()); });
  connect(ok_button_, &QPushButton::clicked, this, &QDialog::accept);
  // The box opens collapsed, with the show text on the button and its height fitted to that state.
  show_details(false);
}

void FailureBox::show_details(bool shown) {
  details_->setVisible(shown);
  details_button_->setText(QString::fromUtf8(shown ? kHideDetailsText : kShowDetailsText));
  // Refits the dialog after the list appears or disappears.
  adjustSize();
}

FailureBoxTexts failure_box_texts(const AccountTally& tally, const AccountOutcome* outcome) {
  std::vector<const FailureCause*> causes;
  for (const FailureCause& cause : tally.failure_causes()) causes.push_back(&cause);
  // Descending by photos plus albums; a stable sort keeps ties in tally order. Totals 5, 2 and 5
  // come out as the first 5, then the third, then the 2.
  std::stable_sort(causes.begin(), causes.end(), [](const FailureCause* a, const FailureCause* b) {
    return a->photos + a->albums > b->photos + b->albums;
  });
  // These totals count every cause, including the ones later folded into the rest line.
  const int albums =
      std::accumulate(causes.begin(), causes.end(), 0,
                      [](int sum, const FailureCause* c) { return sum + c->albums; });
  const int photos =
      std::accumulate(causes.begin(), causes.end(), 0,
                      [](int sum, const FailureCause* c) { return sum + c->photos; });

  FailureBoxTexts texts;
  texts.summary = failures_heading_text(photos, albums);
  int rest_photos = 0;
  int rest_albums = 0;
  for (std::size_t i = 0; i < causes.size(); ++i) {
    const FailureCause& cause = *causes[i];
    // One line for the rest rather than a last cause on its own: the line count stays.
    if (static_cast<int>(i) >= kCauseLinesShown - 1 && causes.size() > kCauseLinesShown) {
      rest_photos += cause.photos;
      rest_albums += cause.albums;
      continue;
    }
    texts.summary += '\n';
    texts.summary += failure_cause_line(failure_cause_text(cause.kind, cause.http_status),
                                        cause.photos, cause.albums);
  }
  if (rest_photos + rest_albums > 0) {
    texts.summary += '\n';
    texts.summary += other_causes_line(rest_photos, rest_albums);
  }
  // outcome may be null, and then no not-tried line is added; the disk-full flag selects the
  // reason given.
  if (outcome != nullptr && outcome->photos.not_tried > 0) {
    texts.summary += '\n';
    texts.summary += not_tried_line(outcome->photos.not_tried, outcome->disk_full.has_value());
  }
  texts.summary += "\n\n";
  texts.summary += failure_details_note(AccountTally::kFailuresKeptPerCause);

  for (const FailureCause* cause : causes) {
    // A blank line separates the causes' blocks; `first` puts single newlines only between the
    // failures of one cause.
    if (!texts.details.empty()) texts.details += "\n\n";
    bool first = true;
    for (const AccountFailure& failure : cause->first) {
      if (!first) texts.details += '\n';
      first = false;
      texts.details += failure.whole_album
                           ? album_failure_text(failure.album, failure.kind, failure.http_status)
                           : photo_failure_text(failure.album, failure.photo, "", failure.kind,
                                                failure.http_status);
    }
    // The failures counted minus those kept: a cause with 25 photos whose `first` holds 10 ends
    // its block with a line for 15 more.
    const int more = cause->photos + cause->albums - static_cast<int>(cause->first.size());
    if (more > 0) {
      texts.details += '\n';
      texts.details += more_failures_text(more);
    }
  }
  return texts;
}

int available_screen_height(const QWidget* owner) {
  // With no screen this returns 0; the caller's negative max_height then leaves the list at its
  // three-line minimum.
  const QScreen* screen = owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry().height() : 0;
}

}  // namespace qqalbum
