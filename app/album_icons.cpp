#include "app/album_icons.h"

#include <QPainter>
#include <QPainterPath>

namespace qqalbum {

namespace {

constexpr int kIconSize = 16;

// A picture in a wooden frame: sky, sun and a green hill.
void paint_landscape(QPainter& p) {
  p.setPen(QPen(QColor(120, 80, 30), 1));
  p.setBrush(QColor(176, 122, 52));
  p.drawRect(QRectF(1.5, 2.5, 13, 11));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(150, 205, 245));
  p.drawRect(QRectF(3, 4, 10, 8));
  p.setBrush(QColor(250, 210, 40));
  p.drawEllipse(QRectF(9.5, 4.8, 2.6, 2.6));
  QPainterPath hill;
  hill.moveTo(3, 12);
  hill.lineTo(3, 10);
  hill.quadTo(6, 6.5, 9, 10);
  hill.quadTo(11, 8.5, 13, 10);
  hill.lineTo(13, 12);
  hill.closeSubpath();
  p.setBrush(QColor(60, 160, 60));
  p.drawPath(hill);
}

// A golden padlock with a grey shackle and a dark keyhole.
void paint_padlock(QPainter& p) {
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(110, 110, 120), 2));
  p.drawArc(QRectF(4.5, 1.5, 7, 8), 0, 180 * 16);
  p.drawLine(QPointF(4.5, 5.5), QPointF(4.5, 7.5));
  p.drawLine(QPointF(11.5, 5.5), QPointF(11.5, 7.5));
  p.setPen(QPen(QColor(150, 105, 10), 1));
  p.setBrush(QColor(235, 185, 45));
  p.drawRoundedRect(QRectF(2.5, 7.5, 11, 7.5), 1.5, 1.5);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(70, 50, 10));
  p.drawEllipse(QRectF(7, 9.5, 2, 2));
  p.drawRect(QRectF(7.5, 11, 1, 2.5));
}

// A person (head and shoulders) with a green check mark in front.
void paint_owner(QPainter& p) {
  p.setPen(QPen(QColor(40, 70, 130), 1));
  p.setBrush(QColor(90, 140, 220));
  QPainterPath shoulders;
  shoulders.moveTo(1.5, 14.5);
  shoulders.quadTo(1.5, 8.5, 6.5, 8.5);
  shoulders.quadTo(11.5, 8.5, 11.5, 14.5);
  shoulders.closeSubpath();
  p.drawPath(shoulders);
  p.setBrush(QColor(250, 215, 175));
  p.setPen(QPen(QColor(170, 120, 80), 1));
  p.drawEllipse(QRectF(3.5, 1.5, 6, 6));
  QPen check(QColor(20, 150, 40), 2.2);
  check.setCapStyle(Qt::RoundCap);
  check.setJoinStyle(Qt::RoundJoin);
  p.setPen(check);
  p.setBrush(Qt::NoBrush);
  QPainterPath mark;
  mark.moveTo(8.5, 11);
  mark.lineTo(10.5, 13.5);
  mark.lineTo(14.5, 7.5);
  p.drawPath(mark);
}

}  // namespace

QPixmap draw_album_icon(AlbumPrivacy privacy) {
  QPixmap pixmap(kIconSize, kIconSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  switch (privacy) {
    case AlbumPrivacy::password_protected:
      paint_padlock(painter);
      break;
    case AlbumPrivacy::owner_only:
      paint_owner(painter);
      break;
    case AlbumPrivacy::public_album:
    default:
      paint_landscape(painter);
      break;
  }
  return pixmap;
}

QIcon album_icon(AlbumPrivacy privacy) {
  return QIcon(draw_album_icon(privacy));
}

}  // namespace qqalbum
