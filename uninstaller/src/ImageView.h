// An image drawn with a transparency, scaled to fit and anchored at the bottom left.
#pragma once

#include <QImage>
#include <QWidget>

class ImageView : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(qreal alphaValue READ alphaValue WRITE setAlphaValue)

public:
    explicit ImageView(QWidget* parent = nullptr);

    QImage image() const { return m_image; }
    void setImage(const QImage& image);
    qreal alphaValue() const { return m_alpha; }
    void setAlphaValue(qreal alpha);
    // Where the image is drawn, in the view's coordinates; empty without an image.
    QRectF drawnRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
    qreal m_alpha = 1.0;
};
