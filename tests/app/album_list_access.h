#pragma once
// Reading and driving the album list 超级列表框1 in window tests, by row number, through
// its model as the view shows it.

#include <QAbstractItemModel>
#include <QIcon>
#include <QList>
#include <QRect>
#include <QString>
#include <QTreeView>

#include "app/album_list_model.h"
#include "app/main_window.h"

namespace qqalbum::testing {

// Rows the list holds.
inline int row_count(const MainWindow& window) {
  return window.album_list_model()->rowCount();
}

// The whole value of a cell, as the row keeps it.
inline QString cell_text(const MainWindow& window, int row, int column) {
  const AlbumListModel* model = window.album_list_model();
  return model->data(model->index(row, column), AlbumListModel::kFullTextRole).toString();
}

// The text a cell shows.
inline QString shown_text(const MainWindow& window, int row, int column) {
  const AlbumListModel* model = window.album_list_model();
  return model->data(model->index(row, column), Qt::DisplayRole).toString();
}

// The row's item value: its privacy kind.
inline int privacy_of(const MainWindow& window, int row) {
  const AlbumListModel* model = window.album_list_model();
  return model->data(model->index(row, 0), AlbumListModel::kPrivacyRole).toInt();
}

// The icon shown before the row's name.
inline QIcon icon_of(const MainWindow& window, int row) {
  const AlbumListModel* model = window.album_list_model();
  return model->data(model->index(row, 0), Qt::DecorationRole).value<QIcon>();
}

// Makes `row` the current and selected row, as a click on it does.
inline void select_row(MainWindow& window, int row) {
  window.超级列表框1->setCurrentIndex(window.album_list_model()->index(row, 0));
}

// The current row; -1 when none.
inline int current_row(const MainWindow& window) {
  const QModelIndex current = window.超级列表框1->currentIndex();
  return current.isValid() ? current.row() : -1;
}

// The rows whose album ID is `album_id`, in order.
inline QList<int> rows_of_album(const MainWindow& window, const QString& album_id) {
  QList<int> rows;
  for (int row = 0; row < row_count(window); ++row) {
    if (cell_text(window, row, 3) == album_id) rows.push_back(row);
  }
  return rows;
}

// Where the row stands in the list's viewport.
inline QRect row_rect(const MainWindow& window, int row) {
  return window.超级列表框1->visualRect(window.album_list_model()->index(row, 0));
}

// The header text of a column.
inline QString header_text(const MainWindow& window, int column) {
  return window.album_list_model()->headerData(column, Qt::Horizontal).toString();
}

}  // namespace qqalbum::testing
