#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

namespace quelvar {

// A QR code on a white rounded square: the code's image drawn without
// smoothing at 200 × 200, with 10 of padding on every side.
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int codeSide = 200;
    static constexpr int padding = 10;
    static constexpr qreal cornerRadius = 12;
    // Pixels per module of the image.
    static constexpr int moduleScale = 10;

    explicit QrCodeView(QWidget *parent = nullptr);

    // The code of `text` (its UTF-8 bytes, 8-bit mode, error correction
    // level M), each module 10 × 10 black or white pixels; a null image for
    // an empty text or one the encoder refuses.
    static QImage image(const QString &text);

    // Shows the code of `text`; hidden when it has none.
    void setText(const QString &text);
    const QImage &currentImage() const { return m_image; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    QImage m_image;
};

} // namespace quelvar
