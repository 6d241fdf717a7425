#include "views/shell/SessionRowDelegate.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/shell/SessionListing.h"
#include "views/shell/SidebarListModel.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

namespace quelvar {

namespace {

using Kind = SessionListingRow::Kind;

constexpr int newSessionHeight = 31;
constexpr int headerSpacing = 6;
constexpr int metaSize = 11;
constexpr int snippetTopPadding = 1;
constexpr int pinSize = 9;
constexpr qreal hoverOpacity = 0.5;

QFont titleFont() { return Fonts::style(TextStyle::callout); }
QFont metaFont() { return Fonts::system(metaSize); }

Kind kindOf(const QModelIndex &index)
{
    return static_cast<Kind>(index.data(SidebarListModel::KindRole).toInt());
}

int viewportWidth(const QStyleOptionViewItem &option)
{
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        return view->viewport()->width();
    return option.rect.width();
}

void fillRow(QPainter &p, const QRect &rect, const QColor &color)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), SessionRowDelegate::rowRadius, SessionRowDelegate::rowRadius);
    p.fillPath(path, color);
}

void drawSymbol(QPainter &p, const QString &name, const QRect &box, int size, const ThemeColor &color)
{
    const QPixmap pixmap = Symbols::pixmap(name, size, color, p.device()->devicePixelRatioF());
    const QRect target(box.center().x() - size / 2, box.center().y() - size / 2, size, size);
    p.drawPixmap(target, pixmap);
}

// The width left for the title and meta lines of a session row.
int textWidth(int cellWidth)
{
    return cellWidth - 2 * SessionRowDelegate::rowInsetH - SessionRowDelegate::rowPadLeading -
           SessionRowDelegate::rowPadTrailing - SessionRowDelegate::iconSide - 2 * SessionRowDelegate::rowSpacing -
           SessionRowDelegate::actionSide;
}

// The snippet laid out in at most two lines, the second elided.
QStringList snippetLinesFor(const QString &snippet, int width)
{
    QStringList lines;
    const QFontMetrics fm(metaFont());
    QTextLayout layout(snippet, metaFont());
    layout.beginLayout();
    int consumed = 0;
    while (lines.size() < SessionRowDelegate::snippetLines - 1) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        lines.append(snippet.mid(line.textStart(), line.textLength()).trimmed());
        consumed = line.textStart() + line.textLength();
    }
    layout.endLayout();
    const QString rest = snippet.mid(consumed).trimmed();
    if (!rest.isEmpty())
        lines.append(fm.elidedText(rest, Qt::ElideRight, width));
    return lines;
}

} // namespace

SessionRowDelegate::SessionRowDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

int SessionRowDelegate::snippetHeight(const QString &snippet, int width)
{
    const auto lines = snippetLinesFor(snippet, width);
    return snippetTopPadding + static_cast<int>(lines.size()) * QFontMetrics(metaFont()).height();
}

QSize SessionRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const int width = viewportWidth(option);
    switch (kindOf(index)) {
    case Kind::repository:
        return {width, groupGap + headerHeight};
    case Kind::newSession:
        return {width, newSessionHeight};
    case Kind::session: {
        int height = 2 * rowPadV + QFontMetrics(titleFont()).height() + 1 + QFontMetrics(metaFont()).height();
        const QVariant snippet = index.data(SidebarListModel::SnippetRole);
        if (!snippet.isNull())
            height += snippetHeight(snippet.toString(), textWidth(width));
        return {width, height};
    }
    }
    return {width, 0};
}

QRect SessionRowDelegate::contentRect(const QRect &cell, int kind)
{
    QRect r = cell.adjusted(rowInsetH, 0, -rowInsetH, 0);
    if (static_cast<Kind>(kind) == Kind::repository)
        r.setTop(r.top() + groupGap);
    return r;
}

QRect SessionRowDelegate::actionRect(const QRect &cell, int kind)
{
    const QRect content = contentRect(cell, kind);
    const int right = static_cast<Kind>(kind) == Kind::session ? content.right() - rowPadTrailing : content.right();
    return QRect(right - actionSide + 1, content.center().y() - actionSide / 2, actionSide, actionSide);
}

void SessionRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QPainter &p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    switch (kindOf(index)) {
    case Kind::repository:
        paintRepository(p, option, index);
        break;
    case Kind::session:
        paintSession(p, option, index);
        break;
    case Kind::newSession:
        paintNewSession(p, option);
        break;
    }
    // The keyboard's current row, while the list has the focus.
    if (option.state & QStyle::State_HasFocus) {
        QRect focus = contentRect(option.rect, static_cast<int>(kindOf(index))).adjusted(1, 1, -1, -1);
        QPainterPath path;
        path.addRoundedRect(QRectF(focus), rowRadius, rowRadius);
        p.setPen(QPen(Theme::color(ColorRole::accent, 0.55), 1));
        p.drawPath(path);
    }
    p.restore();
}

void SessionRowDelegate::paintRepository(QPainter &p, const QStyleOptionViewItem &option,
                                         const QModelIndex &index) const
{
    const QRect r = contentRect(option.rect, static_cast<int>(Kind::repository));
    const bool collapsed = index.data(SidebarListModel::CollapsedRole).toBool();
    const bool hovering = option.state & QStyle::State_MouseOver;
    int x = r.left() + 4;

    // The chevron points down while the group is open.
    const int chevron = 9;
    const QRect chevronBox(x, r.center().y() - chevron / 2, chevron, chevron);
    p.save();
    p.translate(chevronBox.center());
    if (!collapsed)
        p.rotate(90);
    p.translate(-chevronBox.center());
    drawSymbol(p, QStringLiteral("chevron.right"), chevronBox, chevron, ColorRole::textTertiary);
    p.restore();
    x += chevron + headerSpacing;

    const int folder = 11;
    drawSymbol(p, QStringLiteral("folder.fill"), QRect(x, r.top(), folder, r.height()), folder,
               ColorRole::textTertiary);
    x += folder + headerSpacing;

    const QRect action = actionRect(option.rect, static_cast<int>(Kind::repository));
    const int nameRight = action.left() - headerSpacing;
    p.setFont(Fonts::system(12, QFont::DemiBold));
    p.setPen(Theme::color(ColorRole::textSecondary));
    const QRect nameBox(x, r.top(), nameRight - x, r.height());
    p.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter,
               p.fontMetrics().elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, nameBox.width()));

    if (hovering) {
        drawSymbol(p, QStringLiteral("ellipsis"), action, 12, ColorRole::textTertiary);
    } else if (const int count = index.data(SidebarListModel::CountRole).toInt(); count > 0) {
        p.setFont(Fonts::system(11, QFont::Medium));
        p.setPen(Theme::color(ColorRole::textTertiary));
        p.drawText(QRect(action.left() - 20, r.top(), action.width() + 20, r.height()),
                   Qt::AlignRight | Qt::AlignVCenter, QString::number(count));
    }
}

void SessionRowDelegate::paintSession(QPainter &p, const QStyleOptionViewItem &option,
                                      const QModelIndex &index) const
{
    const QRect r = contentRect(option.rect, static_cast<int>(Kind::session));
    const QUuid id = index.data(SidebarListModel::KeyRole).toUuid();
    const std::optional<QUuid> selected = selectedSession ? selectedSession() : std::nullopt;
    const bool isSelected = selected && *selected == id;
    const bool hovering = option.state & QStyle::State_MouseOver;
    if (isSelected)
        fillRow(p, r, Theme::color(ColorRole::surface));
    else if (hovering)
        fillRow(p, r, Theme::color(ColorRole::surface, hoverOpacity));

    const QFontMetrics titleMetrics(titleFont());
    const QFontMetrics metaMetrics(metaFont());
    const int left = r.left() + rowPadLeading;
    const int textLeft = left + iconSide + rowSpacing;
    const int width = textWidth(option.rect.width());
    int y = r.top() + rowPadV;

    p.setFont(titleFont());
    p.setPen(Theme::color(ColorRole::textPrimary));
    p.drawText(QRect(textLeft, y, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
               titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
    y += titleMetrics.height() + 1;
    y += metaMetrics.height();

    const QVariant snippet = index.data(SidebarListModel::SnippetRole);
    if (!snippet.isNull()) {
        y += snippetTopPadding;
        p.setFont(metaFont());
        p.setPen(Theme::color(ColorRole::textSecondary));
        for (const QString &line : snippetLinesFor(snippet.toString(), width)) {
            p.drawText(QRect(textLeft, y, width, metaMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += metaMetrics.height();
        }
    }
}

void SessionRowDelegate::paintNewSession(QPainter &p, const QStyleOptionViewItem &option) const
{
    const QRect r = contentRect(option.rect, static_cast<int>(Kind::newSession));
    if (option.state & QStyle::State_MouseOver)
        fillRow(p, r, Theme::color(ColorRole::surface, hoverOpacity));
    const QRect icon(r.left() + rowPadLeading, r.center().y() - iconSide / 2, iconSide, iconSide);
    drawSymbol(p, QStringLiteral("plus"), icon, 11, ColorRole::textTertiary);
    p.setFont(Fonts::style(TextStyle::callout));
    p.setPen(Theme::color(ColorRole::textTertiary));
    p.drawText(QRect(icon.right() + 1 + rowSpacing, r.top(), r.width(), r.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("New session"));
}

} // namespace quelvar
