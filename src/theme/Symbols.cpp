/*
 * Turns symbol names into icons, and into pixmaps tinted with a theme colour. A name goes through
 * a hash built from the symbol table to a target, which is loaded from the icon theme or the
 * resources; a name that fails either step gets the fallback SVG and a warning. Tinted pixmaps are
 * painted from that icon and kept in QPixmapCache. Tinted icons hold an engine that returns to the
 * same pixmap path for its pixels, so a colour given as a role follows the scheme.
 */
#include "theme/Symbols.h"

#include <QHash>
#include <QIconEngine>
#include <QLoggingCategory>
#include <QMutex>
#include <QPainter>
#include <QPixmapCache>
#include <QSet>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcSymbols, "quelvar.theme.symbols")

namespace quelvar::Symbols {

namespace {

constexpr auto fallbackPath = ":/symbols/fallback.svg";
constexpr auto bundledTheme = "Adwaita";

const QHash<QString, QString> &lookup()
{
    // Built on the first call and kept, so the returned reference stays valid. If a symbol is
    // listed twice the later row wins, since insert() replaces.
    static const QHash<QString, QString> map = [] {
        QHash<QString, QString> m;
        for (const Entry &e : table())
            m.insert(QString::fromLatin1(e.symbol), QString::fromLatin1(e.icon));
        return m;
    }();
    return map;
}

// The reason is not part of what is remembered: a name already warned about stays silent even when
// it later fails for another reason.
void warnOnce(const QString &symbol, const char *why)
{
    static QMutex mutex;
    static QSet<QString> warned;
    QMutexLocker lock(&mutex);
    if (warned.contains(symbol))
        return;
    warned.insert(symbol);
    qCWarning(lcSymbols).noquote() << "symbol" << symbol << why << "- drawing the fallback";
}

// The icon for a table entry's target, null when neither the icon theme,
// its fallback nor the resources have it.
QIcon load(const QString &target)
{
    if (target.startsWith(QLatin1String(":/"))) {
        QIcon icon(target);
        // A QIcon made from a path is not null even when the file is missing, so the test is
        // whether it can give pixels. The trial render runs only when no sizes are listed.
        return icon.availableSizes().isEmpty() && icon.pixmap(16).isNull() ? QIcon() : icon;
    }
    installFallbackTheme();
    return QIcon::fromTheme(target);
}

} // namespace

QStringList names()
{
    QStringList out;
    for (const Entry &e : table())
        out << QString::fromLatin1(e.symbol);
    return out;
}

QString iconName(const QString &symbol)
{
    return lookup().value(symbol);
}

void installFallbackTheme()
{
    // Some platforms (the offscreen one among them) search only the
    // resources; the installed themes live in the XDG data folders.
    static const bool searched = [] {
        QStringList paths = QIcon::themeSearchPaths();
        const QStringList installed =
            QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                      QStandardPaths::LocateDirectory);
        bool added = false;
        for (const QString &dir : installed)
            if (!paths.contains(dir)) {
                paths << dir;
                added = true;
            }
        if (added)
            QIcon::setThemeSearchPaths(paths);
        return true;
    }();
    Q_UNUSED(searched);
    // This runs on every themed lookup, so the names are compared first and a repeated call sets
    // nothing.
    if (QIcon::fallbackThemeName() != QLatin1String(bundledTheme))
        QIcon::setFallbackThemeName(QString::fromLatin1(bundledTheme));
    // The toolkit consults the fallback only behind a theme: with none
    // reported (the offscreen platform, a session that names no theme) every
    // lookup misses, the fallback's icons included. Then the fallback is the
    // theme.
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QString::fromLatin1(bundledTheme));
}

void forceBundledTheme()
{
    installFallbackTheme();
    if (QIcon::themeName() != QLatin1String(bundledTheme))
        QIcon::setThemeName(QString::fromLatin1(bundledTheme));
}

bool resolves(const QString &symbol)
{
    const QString target = iconName(symbol);
    return !target.isEmpty() && !load(target).isNull();
}

QIcon icon(const QString &symbol)
{
    const QString target = iconName(symbol);
    if (target.isEmpty()) {
        warnOnce(symbol, "is not in the symbol table");
        return QIcon(QString::fromLatin1(fallbackPath));
    }
    QIcon found = load(target);
    if (found.isNull()) {
        warnOnce(symbol, qPrintable(QStringLiteral("has no icon (%1)").arg(target)));
        return QIcon(QString::fromLatin1(fallbackPath));
    }
    return found;
}

QPixmap pixmap(const QString &symbol, int size, const ThemeColor &color, qreal devicePixelRatio)
{
    const QColor tint = color.resolve();
    // The key holds the resolved colour, not the role, so after a scheme change the lookup misses
    // and draws anew instead of returning the old tint.
    const QString key = QStringLiteral("quelvar.symbol|%1|%2|%3|%4")
                            .arg(symbol)
                            .arg(size)
                            .arg(tint.rgba(), 0, 16)
                            .arg(devicePixelRatio);
    QPixmap out;
    if (QPixmapCache::find(key, &out))
        return out;
    // Device pixels: size 16 at ratio 1.5 gives a side of 24. The image keeps ratio 1 while it is
    // painted, so the icon fills all 24; setting the ratio afterwards makes it show at 16.
    const int side = qMax(1, qRound(size * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        icon(symbol).paint(&p, QRect(0, 0, side, side));
        // Monochrome icons: keep the shape, take the colour.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        // SourceIn scales the tint by the alpha already in the image, so clear parts stay clear
        // and soft edges stay soft.
        p.fillRect(image.rect(), tint);
    }
    image.setDevicePixelRatio(devicePixelRatio);
    out = QPixmap::fromImage(std::move(image));
    QPixmapCache::insert(key, out);
    return out;
}

namespace {

constexpr qreal disabledOpacity = 0.7;

// Draws a symbol in a colour resolved at each call.
class TintedEngine final : public QIconEngine {
public:
    // The size is at least 1 because scaledPixmap() clamps to the range 1 to m_size, and
    // std::clamp needs the upper bound not to be below the lower.
    TintedEngine(QString symbol, int size, ThemeColor color)
        : m_symbol(std::move(symbol)), m_size(std::max(1, size)), m_color(color)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        // Centres the symbol without enlarging it. With m_size 16, a 40 by 30 rect and ratio 2,
        // the side is 16, the offsets are 12 and 7, and 32 device pixels are asked for, which
        // scaledPixmap() divides back to 16.
        const int side = std::min({rect.width(), rect.height(), m_size});
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QRect square(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side, side);
        const int device = qRound(side * ratio);
        painter->drawPixmap(square, scaledPixmap(QSize(device, device), mode, state, ratio));
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    // `size` in device pixels.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        const int side = std::clamp(qRound(std::min(size.width(), size.height()) / scale), 1, m_size);
        // Disabled, the symbol takes the faint text colour of the scheme in
        // effect, whatever its own colour, as disabled text does.
        if (mode == QIcon::Disabled)
            return Symbols::pixmap(m_symbol, side, Theme::color(ColorRole::textTertiary, disabledOpacity), scale);
        return Symbols::pixmap(m_symbol, side, m_color, scale);
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int side = std::min({size.width(), size.height(), m_size});
        return {side, side};
    }
    QIconEngine *clone() const override { return new TintedEngine(m_symbol, m_size, m_color); }
    QString key() const override { return QStringLiteral("quelvar.tinted"); }
    QString iconName() override { return m_symbol; }

private:
    QString m_symbol;
    int m_size;
    ThemeColor m_color;
};

} // namespace

QIcon tintedIcon(const QString &symbol, int size, const ThemeColor &color)
{
    // The QIcon takes ownership of the engine.
    return QIcon(new TintedEngine(symbol, size, color));
}

} // namespace quelvar::Symbols
