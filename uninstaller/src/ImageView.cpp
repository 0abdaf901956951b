/*
 * Paints an image at a stored opacity; setting either one schedules a repaint, which takes its
 * position from drawnRect.
 */
#include "ImageView.h"

#include <QPainter>

ImageView::ImageView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ImageView::setImage(const QImage& image)
{
    m_image = image;
    update();
}

void ImageView::setAlphaValue(qreal alpha)
{
    m_alpha = alpha;
    update();
}

QRectF ImageView::drawnRect() const
{
    if (m_image.isNull())
        return QRectF();
    // Fit inside, keeping the image's proportions.
    const qreal scale = qMin(qreal(width()) / m_image.width(), qreal(height()) / m_image.height());
    // A 100 by 50 image in a 200 by 400 view has scale min(2, 8) = 2, so it is 200 by 100 and
    // starts at y = 300.
    const QSizeF size = QSizeF(m_image.size()) * scale;
    return QRectF(QPointF(0, height() - size.height()), size);
}

void ImageView::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(m_alpha);
    painter.drawImage(drawnRect(), m_image);
}
