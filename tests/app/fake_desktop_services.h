#pragma once
// A stand-in for the browser, the folder dialog and message boxes: records what the
// window asked for and answers folder dialogs from a queue.

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QVector>
#include <utility>

#include "app/desktop_services.h"

namespace qqalbum::testing {

class FakeDesktopServices final : public DesktopServices {
 public:
  void open_url(const QString& url) override { opened_urls.push_back(url); }

  // The next queued answer, or "" (a cancelled dialog) when the queue is empty.
  QString pick_folder(QWidget* /*owner*/, const QString& title) override {
    dialog_titles.push_back(title);
    return folder_answers.isEmpty() ? QString() : folder_answers.takeFirst();
  }

  QString program_folder() override { return program_dir; }

  void show_message_box(QWidget* /*owner*/, const QString& text, const QString& caption) override {
    message_boxes.push_back({text, caption});
  }

  void show_failure_box(QWidget* /*owner*/, const QString& summary, const QString& details,
                        const QString& caption) override {
    failure_boxes.push_back({summary, details, caption});
  }

  // The test program's own folder unless a test puts another here before the window.
  QString program_dir = QCoreApplication::applicationDirPath();
  QStringList opened_urls;
  QStringList dialog_titles;
  QStringList folder_answers;
  QVector<std::pair<QString, QString>> message_boxes;  // text, caption
  struct FailureBoxShown {
    QString summary;
    QString details;
    QString caption;
  };
  QVector<FailureBoxShown> failure_boxes;
};

}  // namespace qqalbum::testing
