#include "app/album_list_model.h"

#include <algorithm>
#include <utility>

#include "app/window_texts.h"

namespace qqalbum {

namespace {

const char* const kHeaders[AlbumListModel::kColumnCount] = {
    kAlbumNameHeader, kAlbumDescriptionHeader, kPhotoCountHeader, kAlbumIdHeader};

const std::string& cell(const AlbumRow& row, int column) {
  switch (column) {
    case 0:
      return row.name;
    case 1:
      return row.description;
    case 2:
      return row.photo_count;
    default:
      return row.album_id;
  }
}

}  // namespace

QString elided_text(const std::string& utf8, int chars_max) {
  chars_max = std::max(chars_max, 1);
  // A UTF-16 unit comes from at most 3 bytes, so this prefix holds more than
  // chars_max whole units whenever the text is longer; a sequence cut at its end
  // lies past the cut below.
  const std::size_t prefix = static_cast<std::size_t>(chars_max + 2) * 3;
  if (utf8.size() <= prefix) {
    QString whole = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    if (whole.size() <= chars_max) {
      return whole;
    }
  }
  QString shown =
      QString::fromUtf8(utf8.data(), static_cast<qsizetype>(std::min(utf8.size(), prefix)));
  qsizetype keep = chars_max - 1;
  if (keep > 0 && shown.at(keep - 1).isHighSurrogate()) {
    --keep;
  }
  shown.truncate(keep);
  return shown + QChar(0x2026);
}

AlbumListModel::AlbumListModel(QVector<QIcon> icons, QObject* parent)
    : QAbstractTableModel(parent), icons_(std::move(icons)) {}

void AlbumListModel::set_rows(std::vector<AlbumRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

const AlbumRow* AlbumListModel::row_at(int row) const {
  if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) {
    return nullptr;
  }
  return &rows_[static_cast<std::size_t>(row)];
}

int AlbumListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) {
    return 0;
  }
  return static_cast<int>(std::min<std::size_t>(rows_.size(), INT_MAX));
}

int AlbumListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumnCount;
}

QVariant AlbumListModel::data(const QModelIndex& index, int role) const {
  const AlbumRow* row = index.isValid() ? row_at(index.row()) : nullptr;
  if (row == nullptr || index.column() < 0 || index.column() >= kColumnCount) {
    return {};
  }
  switch (role) {
    case Qt::DisplayRole:
      return elided_text(cell(*row, index.column()), kShownCharsMax);
    case kFullTextRole:
      return QString::fromStdString(cell(*row, index.column()));
    case Qt::DecorationRole:
      if (index.column() == 0) {
        return icons_.value(static_cast<int>(row->privacy));
      }
      return {};
    case kPrivacyRole:
      if (index.column() == 0) {
        return static_cast<int>(row->privacy);
      }
      return {};
    default:
      return {};
  }
}

QVariant AlbumListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= kColumnCount) {
    return {};
  }
  return QString::fromUtf8(kHeaders[section]);
}

}  // namespace qqalbum
