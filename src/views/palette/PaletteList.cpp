/*
 * Presents the filtered palette as a flat Qt list and paints its rows. The model stores no items
 * of its own: it holds a pointer to the table and a list of positions in it, in display order, and
 * `item` resolves a row through both. The highlight is a plain index in the model, which the
 * delegate reads while painting, so moving it only needs a repaint of the rows concerned.
 */
#include "views/palette/PaletteList.h"

#include "protocol/TextLimits.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace quelvar {

namespace {

constexpr int titleSize = 13;
constexpr int subtitleSpacing = 1;
constexpr qreal subtitleOpacity = 0.75;
constexpr qreal hintOpacity = 0.70;

// Measuring and painting both take their fonts from these helpers, which keeps `rowHeight` in step
// with what `paint` draws.
QFont titleFont() { return Fonts::system(titleSize, QFont::Medium); }
QFont subtitleFont() { return Fonts::style(TextStyle::caption); }
QFont hintFont() { return Fonts::monospacedStyle(TextStyle::caption); }

QColor white(qreal opacity)
{
    QColor c(Qt::white);
    c.setAlphaF(static_cast<float>(opacity));
    return c;
}

} // namespace

// Only the address of `table` is kept, so the table must outlive its use here and positions must
// belong to it. The highlight is left as it was; the caller sets it for the new rows.
void PaletteListModel::setRows(const QList<PaletteItem> &table, std::vector<qsizetype> rows)
{
    beginResetModel();
    m_table = &table;
    m_rows = std::move(rows);
    endResetModel();
}

QList<PaletteItem> PaletteListModel::items() const
{
    QList<PaletteItem> items;
    items.reserve(static_cast<qsizetype>(m_rows.size()));
    for (int row = 0; row < rowCount(); ++row)
        items.append(*item(row));
    return items;
}

const PaletteItem *PaletteListModel::item(int row) const
{
    // Null for a row outside the list, and also for a position past the end of the table.
    if (row < 0 || row >= rowCount())
        return nullptr;
    const qsizetype at = m_rows[static_cast<size_t>(row)];
    return at < m_table->size() ? &m_table->at(at) : nullptr;
}

void PaletteListModel::setSelectedIndex(int index)
{
    if (index == m_selected)
        return;
    const int old = m_selected;
    // Stored before the signals go out, because a view that repaints in response asks
    // `selectedIndex()` for the new value. An index outside the list is accepted: with 5 rows,
    // going from 4 to 7 signals row 4 alone and leaves nothing highlighted.
    m_selected = index;
    for (int row : {old, index}) {
        if (row >= 0 && row < rowCount())
            emit dataChanged(this->index(row), this->index(row));
    }
}

int PaletteListModel::rowCount(const QModelIndex &parent) const
{
    // Rows have no children, as Qt expects of a list model.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant PaletteListModel::data(const QModelIndex &index, int role) const
{
    const PaletteItem *row = item(index.row());
    if (!row)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return row->title;
    case Qt::AccessibleTextRole:
        return row->subtitle ? row->title + QStringLiteral(", ") + *row->subtitle : row->title;
    case Qt::ToolTipRole:
        return {};
    default:
        return {};
    }
}

int PaletteRowDelegate::rowHeight()
{
    // Room for a subtitle is included whether or not a row has one, so rows share one height.
    // `rowGap` is part of it and is left unpainted below the row.
    return 2 * paddingV + QFontMetrics(titleFont()).height() + subtitleSpacing +
           QFontMetrics(subtitleFont()).height() + rowGap;
}

QSize PaletteRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return QSize(option.rect.width(), rowHeight());
}

void PaletteRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const auto *model = qobject_cast<const PaletteListModel *>(index.model());
    const PaletteItem *item = model ? model->item(index.row()) : nullptr;
    // Leaves before `save()`, so the painter's state stack stays balanced.
    if (!item)
        return;
    const bool selected = index.row() == model->selectedIndex();
    const QRect rect = option.rect.adjusted(0, 0, 0, -rowGap);

    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (selected) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect), radius, radius);
        p->fillPath(path, Brand::accent());
    }

    const qreal dpr = p->device()->devicePixelRatioF();
    const QRect iconBox(rect.left() + paddingH, rect.top(), iconFrame, rect.height());
    const ThemeColor iconColor = selected ? ThemeColor(QColor(Qt::white)) : ThemeColor(ColorRole::textSecondary);
    const QPixmap icon = Symbols::pixmap(item->icon, iconSize, iconColor, dpr);
    p->drawPixmap(QRect(iconBox.center().x() - iconSize / 2, iconBox.center().y() - iconSize / 2, iconSize, iconSize),
                  icon);

    // `right` is the edge that the text may reach. A hint moves it left by its own width plus a
    // minimum gap, so a long title is elided before it meets the hint.
    int right = rect.right() - paddingH;
    if (item->shortcutHint) {
        p->setFont(hintFont());
        const QFontMetrics fm(hintFont());
        const int w = fm.horizontalAdvance(*item->shortcutHint);
        p->setPen(selected ? white(hintOpacity) : Theme::color(ColorRole::textTertiary));
        // `QRect` counts its right edge as inside, so a width of `w + 1` starting at `right - w`
        // ends exactly on `right`.
        p->drawText(QRect(right - w, rect.top(), w + 1, rect.height()), Qt::AlignVCenter | Qt::AlignRight,
                    *item->shortcutHint);
        right -= w + minimumGap;
    }

    const int left = iconBox.right() + 1 + spacing;
    // Clamped because a narrow row with a long hint could otherwise give a negative width.
    const int width = std::max(0, right - left);
    const QFontMetrics titleMetrics(titleFont());
    const QFontMetrics subtitleMetrics(subtitleFont());
    const int textHeight = titleMetrics.height() + (item->subtitle ? subtitleSpacing + subtitleMetrics.height() : 0);
    // Centres the text block as a whole. In a painted height of 40, a title of 16 alone starts 12
    // down; with a subtitle of 14 and the spacing of 1 the block is 31 and starts 4 down.
    int y = rect.top() + (rect.height() - textHeight) / 2;
    p->setFont(titleFont());
    p->setPen(selected ? QColor(Qt::white) : Theme::color(ColorRole::textPrimary));
    p->drawText(QRect(left, y, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                titleMetrics.elidedText(text::displayText(item->title), Qt::ElideRight, width));
    if (item->subtitle) {
        y += titleMetrics.height() + subtitleSpacing;
        p->setFont(subtitleFont());
        p->setPen(selected ? white(subtitleOpacity) : Theme::color(ColorRole::textTertiary));
        p->drawText(QRect(left, y, width, subtitleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    subtitleMetrics.elidedText(text::displayText(*item->subtitle), Qt::ElideRight, width));
    }
    p->restore();
}

} // namespace quelvar
