/*
 * Draws two small indicators for changed files: a lettered status badge and a bar of coloured
 * squares for added against removed lines. The badge maps its status to a letter, a colour and an
 * accessible name, and its widget painting goes through a static routine that can also draw on
 * another painter. The bar derives its colours from the counts at each paint, and its width from
 * the number of squares alone.
 */
#include "views/changes/StatusBadge.h"

#include "theme/Fonts.h"

#include <QPainter>

#include <cmath>

namespace quelvar {

namespace {

constexpr qreal badgeRadius = 5;
constexpr qreal badgeFillOpacity = 0.14;
constexpr qreal badgeLetterPixels = 10;

constexpr qreal squareSide = 7;
constexpr qreal squareRadius = 1.5;
constexpr qreal squareGap = 2;

} // namespace

StatusBadge::StatusBadge(FileDiff::Status status, QWidget *parent) : QWidget(parent), m_status(status)
{
    setFixedSize(side, side);
    setAccessibleName(statusName(status));
}

QString StatusBadge::letter(FileDiff::Status status)
{
    switch (status) {
    case FileDiff::Status::added: return QStringLiteral("A");
    case FileDiff::Status::modified: return QStringLiteral("M");
    case FileDiff::Status::deleted: return QStringLiteral("D");
    case FileDiff::Status::renamed: return QStringLiteral("R");
    case FileDiff::Status::binary: return QStringLiteral("B");
    }
    // Reached only for a value outside the listed ones, which is then shown as modified, as in
    // tint() and statusName(). A new status needs a case in all three.
    return QStringLiteral("M");
}

ColorRole StatusBadge::tint(FileDiff::Status status)
{
    switch (status) {
    case FileDiff::Status::added: return ColorRole::success;
    case FileDiff::Status::modified: return ColorRole::accent;
    case FileDiff::Status::deleted: return ColorRole::danger;
    case FileDiff::Status::renamed: return ColorRole::accentSecondary;
    case FileDiff::Status::binary: return ColorRole::textTertiary;
    }
    return ColorRole::accent;
}

QString StatusBadge::statusName(FileDiff::Status status)
{
    switch (status) {
    case FileDiff::Status::added: return tr("Added");
    case FileDiff::Status::modified: return tr("Modified");
    case FileDiff::Status::deleted: return tr("Deleted");
    case FileDiff::Status::renamed: return tr("Renamed");
    case FileDiff::Status::binary: return tr("Binary");
    }
    return tr("Modified");
}

void StatusBadge::paint(QPainter &p, const QPointF &topLeft, FileDiff::Status status)
{
    // The painter may belong to a caller, so its pen, brush, font and hints are restored at the
    // end.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const ColorRole role = tint(status);
    const QRectF frame(topLeft, QSizeF(side, side));
    p.setPen(Qt::NoPen);
    // The fill is a faint version of the tint, so the letter drawn in the full tint stays readable
    // on it.
    p.setBrush(Theme::color(role, badgeFillOpacity));
    p.drawRoundedRect(frame, badgeRadius, badgeRadius);
    p.setPen(Theme::color(role));
    p.setFont(Fonts::monospaced(badgeLetterPixels, QFont::Bold));
    p.drawText(frame, Qt::AlignCenter, letter(status));
    p.restore();
}

void StatusBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    paint(p, QPointF(0, 0), m_status);
}

// A negative segment count becomes 0, which gives a bar of zero width.
DiffStatBar::DiffStatBar(int additions, int deletions, int segments, QWidget *parent)
    : QWidget(parent), m_additions(additions), m_deletions(deletions), m_segments(std::max(segments, 0))
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(tr("%n line(s) added", nullptr, additions) + QStringLiteral(", ")
                      + tr("%n line(s) removed", nullptr, deletions));
}

int DiffStatBar::greenSquares(int additions, int deletions, int segments)
{
    if (additions <= 0 || segments <= 0)
        return 0;
    // Summing as doubles avoids integer overflow with very large counts.
    const double total = double(additions) + double(std::max(deletions, 0));
    const double share = double(additions) / std::max(total, 1.0) * segments;
    const int rounded = int(std::round(share)); // halves away from zero
    // The lower bound keeps a small addition visible: 1 added and 99 removed over 5 squares gives
    // 0.05, which rounds to 0 and is raised to 1. Likewise 1 and 1 give 2.5, so 3 squares.
    return std::clamp(rounded, 1, segments);
}

// Green squares come first and the remainder are red. With no changes at all the squares take the
// neutral border colour, as red would suggest removals.
std::vector<ColorRole> DiffStatBar::squareColors(int additions, int deletions, int segments)
{
    std::vector<ColorRole> colours;
    const int green = greenSquares(additions, deletions, segments);
    for (int i = 0; i < segments; ++i) {
        if (additions == 0 && deletions == 0)
            colours.push_back(ColorRole::border);
        else
            colours.push_back(i < green ? ColorRole::success : ColorRole::danger);
    }
    return colours;
}

QSize DiffStatBar::sizeHint() const
{
    // There is one gap fewer than squares: 5 squares take 5 * 7 + 4 * 2 = 43 pixels. Zero is
    // handled apart because the formula would give a negative width.
    const int width = m_segments == 0 ? 0 : int(std::ceil(m_segments * squareSide + (m_segments - 1) * squareGap));
    return QSize(width, int(squareSide));
}

void DiffStatBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Centres the row vertically when the widget is taller than a square.
    const qreal top = (height() - squareSide) / 2;
    qreal x = 0;
    for (const ColorRole role : squareColors(m_additions, m_deletions, m_segments)) {
        p.setBrush(Theme::color(role));
        p.drawRoundedRect(QRectF(x, top, squareSide, squareSide), squareRadius, squareRadius);
        x += squareSide + squareGap;
    }
}

} // namespace quelvar
