#pragma once
// The rows of the album list 超级列表框1 as a table model: one AlbumRow value per row,
// four columns (name, description, photo count, album ID) and the privacy icon before
// the name. The view asks only for the rows it paints, so a list of millions of
// albums costs its rows and nothing per widget.

#include <QAbstractTableModel>
#include <QIcon>
#include <QVector>
#include <vector>

#include "catalogue/album_list.h"

namespace qqalbum {

class AlbumListModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Number of columns: name, description, photo count, album ID.
  static constexpr int kColumnCount = 4;
  // Characters a cell shows at most; a longer value shows its start and "…".
  static constexpr int kShownCharsMax = 256;
  // Role of a cell's whole value (QString), never elided.
  static constexpr int kFullTextRole = Qt::UserRole + 1;
  // Role of the row's privacy kind (int, AlbumPrivacy) in column 0, the row's item value.
  static constexpr int kPrivacyRole = Qt::UserRole;

  // `icons` are indexed by AlbumPrivacy; a missing icon shows none.
  explicit AlbumListModel(QVector<QIcon> icons, QObject* parent = nullptr);

  // Replaces every row at once (a model reset: the view's current row and selection
  // go, without signals).
  void set_rows(std::vector<AlbumRow> rows);
  // The row at `row`, or nullptr when there is none.
  const AlbumRow* row_at(int row) const;
  // Every row, in list order; empty before the first set_rows.
  const std::vector<AlbumRow>& rows() const { return rows_; }

  // Rows and columns of the table; 0 under any valid parent (a flat table).
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  // Display: the cell's text elided to kShownCharsMax; decoration: the privacy icon
  // in column 0; kFullTextRole: the whole text; kPrivacyRole: the privacy kind in
  // column 0. An invalid index or another role gives an invalid QVariant.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // The column headers "相册名称", "相册简介", "相片数量", "相册ID"; nothing vertical.
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  std::vector<AlbumRow> rows_;
  QVector<QIcon> icons_;
};

// `utf8` as a QString of at most `chars_max` UTF-16 units ending in "…" when cut (the
// "…" counts); never splits a surrogate pair and decodes only the bytes it may show.
QString elided_text(const std::string& utf8, int chars_max);

}  // namespace qqalbum
