/*
 * Reads one folder on a worker queue and shows what it holds as rows painted by a delegate. The
 * constructor builds three pages in a stacked layout (spinner, empty state, list) and then calls
 * load(), which runs list() in the background and passes the result to present() to fill the model
 * and choose the page. Two custom model roles carry an item's URL and kind from present() to the
 * delegate and to open(). Clicks and the keys caught by the event filter both end in open(), which
 * runs the callback given at construction.
 */
#include "views/transcript/DirectoryPreview.h"

#include "core/BlockingWork.h"
#include "core/NaturalOrder.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/shell/Controls.h"
#include "views/transcript/SourceEmptyState.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QStackedLayout>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace quelvar {

namespace {

constexpr int columnMargin = 16;
constexpr int rowGap = 2;
constexpr int rowPaddingH = 18;
constexpr int rowPaddingV = 9;
constexpr int rowSpacing = 10;
constexpr int symbolColumn = 18;
constexpr int symbolSize = 14;
constexpr qreal rowRadius = 6;
constexpr int nameSize = 13;

enum Role { urlRole = Qt::UserRole + 1, isDirectoryRole };

// One row: the kind's symbol, the name in monospace, a chevron; on the
// surface with rounded corners.
class ItemDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The width is 0 because the list stretches its rows to the viewport. The height takes the
    // taller of text and symbol, the padding on both sides and the gap: a font 16 high gives 16 +
    // 18 + 2 = 36.
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        const QFontMetrics metrics(Fonts::monospaced(nameSize));
        return {0, std::max(metrics.height(), symbolSize) + 2 * rowPaddingV + rowGap};
    }

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // The gap to the next row belongs to this item's rectangle and is left unpainted, so an
        // item 36 high shows a surface 34 high.
        const QRectF row = QRectF(option.rect).adjusted(0, 0, 0, -rowGap);
        QPainterPath shape;
        shape.addRoundedRect(row, rowRadius, rowRadius);
        p->fillPath(shape, Theme::color(ColorRole::surface));
        if (option.state & (QStyle::State_MouseOver | QStyle::State_HasFocus))
            p->fillPath(shape, Theme::color(ColorRole::textPrimary, 0.05));
        // The view sets this state on the current row only while the list has the focus, so the
        // outline marks the row that Return or Space would open.
        if (option.state & QStyle::State_HasFocus) {
            p->setPen(QPen(Theme::color(ColorRole::accent), 1.5));
            p->drawPath(shape);
        }

        const bool folder = index.data(isDirectoryRole).toBool();
        const qreal dpr = p->device()->devicePixelRatioF();
        const QPixmap symbol = folder ? Symbols::pixmap(QStringLiteral("folder.fill"), symbolSize, ColorRole::accent, dpr)
                                      : Symbols::pixmap(QStringLiteral("doc.text"), symbolSize,
                                                        ColorRole::textSecondary, dpr);
        const int centreY = int(row.center().y());
        int x = int(row.left()) + rowPaddingH;
        // The symbol is centred in its column: (18 - 14) / 2 puts it 2 pixels in, 20 from the
        // row's left edge. The name then starts at 18 + 18 + 10 = 46.
        p->drawPixmap(x + (symbolColumn - symbolSize) / 2, centreY - symbolSize / 2, symbol);
        x += symbolColumn + rowSpacing;

        const int chevronSize = int(Fonts::size(TextStyle::caption2));
        const int right = int(row.right()) - rowPaddingH;
        p->drawPixmap(right - chevronSize, centreY - chevronSize / 2,
                      Symbols::pixmap(QStringLiteral("chevron.right"), chevronSize, ColorRole::textTertiary, dpr));

        const QFont font = Fonts::monospaced(nameSize);
        p->setFont(font);
        p->setPen(Theme::color(ColorRole::textPrimary));
        // The name ends one spacing before the chevron. Eliding in the middle keeps the start of a
        // long name and its extension readable.
        const QRect nameBox(x, int(row.top()), right - chevronSize - rowSpacing - x, int(row.height()));
        p->drawText(nameBox, Qt::AlignVCenter | Qt::AlignLeft,
                    QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle,
                                                  nameBox.width()));
        p->restore();
    }
};

// The list with the column's margin inside its scroll area.
class ItemList : public QListView {
public:
    explicit ItemList(QWidget *parent) : QListView(parent)
    {
        // setViewportMargins() is protected in QAbstractScrollArea, which is why the list needs a
        // class of its own.
        setViewportMargins(columnMargin, columnMargin, columnMargin, columnMargin);
    }
};

} // namespace

DirectoryPreview::DirectoryPreview(const QUrl &directoryURL, std::function<void(const QUrl &)> onOpen,
                                   QWidget *parent)
    : QWidget(parent), m_directoryURL(directoryURL), m_onOpen(std::move(onOpen))
{
    setObjectName(QStringLiteral("directory-preview"));
    m_stack = new QStackedLayout(this);

    auto *loading = new QWidget(this);
    auto *centre = new QVBoxLayout(loading);
    centre->addStretch();
    centre->addWidget(new ActivityIndicator(ActivityIndicator::smallSide, loading), 0, Qt::AlignCenter);
    centre->addStretch();
    // The first widget added to a stacked layout becomes the current one, so the spinner shows
    // until present() picks another page.
    m_stack->addWidget(loading);

    m_empty = new SourceEmptyState(QStringLiteral("folder"), QStringLiteral("Empty folder"), this);
    m_empty->setObjectName(QStringLiteral("directory-preview.empty"));
    m_stack->addWidget(m_empty);

    m_model = new QStandardItemModel(this);
    m_list = new ItemList(this);
    m_list->setObjectName(QStringLiteral("directory-preview.list"));
    m_list->setAccessibleName(QStringLiteral("Folder contents"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new ItemDelegate(m_list));
    // The view measures one row and uses its size for the rest. This holds as long as sizeHint()
    // ignores the index.
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setMouseTracking(true);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without selection the list still has a current index that the arrow keys move, and that
    // index is what the event filter opens.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setAutoFillBackground(false);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A click, or Return or Space on the current row, opens it.
    connect(m_list, &QListView::clicked, this, &DirectoryPreview::open);
    m_list->installEventFilter(this);
    m_stack->addWidget(m_list);

    // Comes last, so that the pages and the model exist by the time present() uses them.
    load();
}

QList<DirectoryPreview::DirectoryItem> DirectoryPreview::list(const QString &folder)
{
    // QDir::System adds entries that would otherwise be left out, such as sockets and broken
    // links. The order is left open because the sort below sets it.
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Unsorted);
    QList<DirectoryItem> items;
    items.reserve(entries.size());
    for (const QFileInfo &entry : entries) {
        // The test for a leading dot also drops dot files on platforms where the name alone does
        // not hide a file.
        if (entry.isHidden() || entry.fileName().startsWith(u'.'))
            continue;
        // isDir() follows links, so a link to a folder is listed among the folders.
        items.append({QUrl::fromLocalFile(entry.absoluteFilePath()), entry.isDir()});
    }
    const QCollator collator = NaturalOrder::collator();
    // A folder src and the files file10 and file2 come out as src, file2, file10. Names the
    // collator holds equal keep the order in which the folder gave them.
    std::stable_sort(items.begin(), items.end(), [&collator](const DirectoryItem &a, const DirectoryItem &b) {
        if (a.isDirectory != b.isDirectory)
            return a.isDirectory;
        return collator.compare(a.url.fileName(), b.url.fileName()) < 0;
    });
    return items;
}

QCoro::Task<> DirectoryPreview::load()
{
    const QString folder = m_directoryURL.toLocalFile();
    // The job owns a copy of the path and calls a static method, so it touches no member of the
    // widget from the other thread.
    auto job = [folder] { return list(folder); };
    std::optional<QList<DirectoryItem>> items =
        co_await BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    if (!items)
        co_return; // the view is gone
    present(std::move(*items));
}

void DirectoryPreview::open(const QModelIndex &index)
{
    if (m_onOpen && index.isValid())
        m_onOpen(index.data(urlRole).toUrl());
}

bool DirectoryPreview::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            // With no current row the index is invalid and open() does nothing, but the key is
            // still consumed and the list never sees it.
            open(m_list->currentIndex());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void DirectoryPreview::present(QList<DirectoryItem> items)
{
    m_items = std::move(items);
    // An empty result counts as loaded too, and a folder that cannot be listed ends on the same
    // empty page.
    m_loaded = true;
    m_model->clear();
    for (const DirectoryItem &item : std::as_const(m_items)) {
        auto *row = new QStandardItem(item.url.fileName());
        row->setData(item.url, urlRole);
        row->setData(item.isDirectory, isDirectoryRole);
        // The kind is otherwise shown only by the painted symbol, so the accessible text spells it
        // out for folders.
        row->setAccessibleText(item.url.fileName() + (item.isDirectory ? QStringLiteral(", folder") : QString()));
        m_model->appendRow(row);
    }
    // Makes the first row current, so that Return opens something before any arrow key was
    // pressed.
    if (!m_items.isEmpty())
        m_list->setCurrentIndex(m_model->index(0, 0));
    m_stack->setCurrentWidget(m_items.isEmpty() ? m_empty : static_cast<QWidget *>(m_list));
}

} // namespace quelvar
