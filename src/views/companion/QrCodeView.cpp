/*
 * Encodes a text as a QR code once and paints the kept image from then on. setText stores the
 * text, and image turns its UTF-8 bytes into a grayscale picture, one block of pixels per module.
 * paintEvent does no encoding: it scales that picture to the fixed square inside the padding, or
 * leaves the white background bare when the image is null.
 */
#include "views/companion/QrCodeView.h"

#include <QPainter>
#include <QPainterPath>

#include <qrencode.h>

#include <memory>

namespace quelvar {

namespace {

// The code needs its light modules light in every scheme.
const QColor codeBackground = Qt::white;

} // namespace

QrCodeView::QrCodeView(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Pairing QR code"));
}

QImage QrCodeView::image(const QString &text)
{
    if (text.isEmpty())
        return {};
    const QByteArray bytes = text.toUtf8();
    // The byte count is passed, so a zero byte does not end the text, and version 0 lets the
    // library pick the smallest symbol that fits. The unique_ptr frees the code on every return
    // below.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0)
        return {};
    const int modules = code->width;
    QImage image(modules * moduleScale, modules * moduleScale, QImage::Format_Grayscale8);
    for (int y = 0; y < modules; ++y) {
        for (int row = 0; row < moduleScale; ++row) {
            // Rows are fetched singly because QImage pads each to a multiple of four bytes: 21
            // modules give 210 pixels in 212 bytes.
            uchar *line = image.scanLine(y * moduleScale + row);
            for (int x = 0; x < modules; ++x) {
                // The low bit of each module is its colour (1: dark).
                const uchar value = (code->data[y * modules + x] & 1) ? 0 : 255;
                std::fill_n(line + x * moduleScale, moduleScale, value);
            }
        }
    }
    return image;
}

void QrCodeView::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_image = image(text);
    update();
}

QSize QrCodeView::sizeHint() const
{
    return {codeSide + 2 * padding, codeSide + 2 * padding};
}

void QrCodeView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    p.fillPath(square, codeBackground);
    if (m_image.isNull())
        return;
    // Nearest neighbour: the modules stay sharp.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(QRect(padding, padding, codeSide, codeSide), m_image);
}

} // namespace quelvar
