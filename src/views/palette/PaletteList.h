#pragma once

#include "views/palette/PaletteItems.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <vector>

namespace quelvar {

// The palette's visible items as a list model: positions in a table the
// overlay keeps, so a keystroke copies no item. The highlighted row is the
// overlay's `selectedIndex`, which may lie outside the list.
class PaletteListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    // `table` must outlive the rows, or be given again with new rows.
    void setRows(const QList<PaletteItem> &table, std::vector<qsizetype> rows);
    // The listed items, copied.
    QList<PaletteItem> items() const;
    const PaletteItem *item(int row) const;

    void setSelectedIndex(int index);
    int selectedIndex() const { return m_selected; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

private:
    const QList<PaletteItem> *m_table = nullptr;
    std::vector<qsizetype> m_rows;
    int m_selected = 0;
};

// Paints one palette row: icon, title over subtitle, and the shortcut hint
// at the right; the highlighted row on the accent with white text. Rows are
// all one height, so the list lays out only what is in view.
class PaletteRowDelegate : public QStyledItemDelegate {
public:
    static constexpr int paddingH = 10;
    static constexpr int paddingV = 7;
    static constexpr int spacing = 10;
    static constexpr int iconFrame = 20;
    static constexpr int iconSize = 13;
    static constexpr int radius = 8;
    static constexpr int rowGap = 1; // between rows
    static constexpr int minimumGap = 8; // before the hint

    using QStyledItemDelegate::QStyledItemDelegate;

    // The height of every row, its gap included.
    static int rowHeight();

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

} // namespace quelvar
