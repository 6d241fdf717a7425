// Writes the application icon for the desktop's icon theme: the logo as a
// scalable drawing and as PNGs of the given sizes, drawn by the same code
// that draws it in the application.
//
//   quelvar_make_icons <folder> <size>...
//
// makes <folder>/quelvar.svg and <folder>/<size>.png for each size.

#include "views/components/QuelvarLogo.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>

#include <cstdio>

namespace {

// The square of the logo inside an icon of `side`: the themes' icons leave
// a margin of about a sixteenth around their shape.
QRectF logoSquare(qreal side)
{
    const qreal margin = side / 16;
    return QRectF(margin, margin, side - 2 * margin, side - 2 * margin);
}

constexpr int svgSide = 128;

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> <size>...\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }

    QSvgGenerator svg;
    svg.setFileName(folder.filePath(QStringLiteral("quelvar.svg")));
    svg.setSize(QSize(svgSide, svgSide));
    svg.setViewBox(QRect(0, 0, svgSide, svgSide));
    svg.setTitle(QStringLiteral("Quelvar"));
    {
        QPainter p(&svg);
        quelvar::QuelvarLogo::paint(p, logoSquare(svgSide), false);
    }

    for (int i = 2; i < argc; ++i) {
        const int side = QString::fromLatin1(argv[i]).toInt();
        if (side <= 0) {
            std::fprintf(stderr, "not a size: %s\n", argv[i]);
            return 2;
        }
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            quelvar::QuelvarLogo::paint(p, logoSquare(side), false);
        }
        const QString path = folder.filePath(QStringLiteral("%1.png").arg(side));
        if (!image.save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
