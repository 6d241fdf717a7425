/*
 * Shows a scrolling column of file diffs but keeps row widgets only for files near the viewport.
 * Rows and remembered heights are keyed by file path, so a path should appear only once in the
 * list. New files, scrolling and resizing run relayoutNow() at once, while layout changes inside a
 * row go through scheduleRelayout(). A pass places files by known or estimated heights, then
 * measures the real rows, and a mismatch queues another pass.
 */
#include "views/changes/ChangesFileList.h"

#include "views/changes/FileDiffRow.h"

#include <QApplication>
#include <QEvent>
#include <QScrollBar>
#include <QTimer>

namespace quelvar {

ChangesFileList::ChangesFileList(RowFactory makeRow, ExpandedQuery isExpanded, QWidget *parent)
    : QScrollArea(parent), m_makeRow(std::move(makeRow)), m_isExpanded(std::move(isExpanded))
{
    setObjectName(QStringLiteral("changes.file-list"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(false);
    m_canvas = new QWidget;
    // setWidget() turns the canvas's background filling on, so it has to come before the call that
    // turns it off.
    setWidget(m_canvas);
    // The panel's surface shows through.
    m_canvas->setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { relayoutNow(); });
}

void ChangesFileList::setFiles(const std::vector<FileDiff> &files)
{
    m_files = files;
    QSet<QString> listed;
    for (const FileDiff &file : files)
        listed.insert(file.path);
    // Rows whose path is still listed survive with their widget state and get the new diff below;
    // the others are deleted at once.
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (listed.contains(it.key())) {
            ++it;
            continue;
        }
        delete it.value();
        it = m_rows.erase(it);
    }
    for (auto it = m_heights.begin(); it != m_heights.end();)
        it = listed.contains(it.key()) ? std::next(it) : m_heights.erase(it);
    for (const FileDiff &file : files)
        if (FileDiffRow *row = m_rows.value(file.path))
            row->setFile(file);
    relayoutNow();
}

int ChangesFileList::heightOf(const FileDiff &file, const RowHeightEstimate &estimate) const
{
    if (FileDiffRow *row = m_rows.value(file.path)) {
        // relayoutNow() asks for heights before it resizes the canvas, so after a width change
        // this is still the old width. The pass then measures at the new width and queues another
        // if the two differ.
        const int width = m_canvas->width() - 2 * padding;
        return row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
    }
    const bool expanded = m_isExpanded && m_isExpanded(file.path);
    const auto known = m_heights.constFind(file.path);
    // A remembered height serves only a collapsed file; an expanded one without a row is
    // estimated. With no m_isExpanded callback, files count as collapsed.
    if (known != m_heights.constEnd() && !expanded)
        return *known;
    return estimate(file, expanded);
}

void ChangesFileList::adopt(FileDiffRow *row)
{
    row->setParent(m_canvas);
    row->installEventFilter(this);
    // setParent() leaves a widget hidden, so the row must be shown again.
    row->show();
}

void ChangesFileList::relayoutNow()
{
    m_relayoutPending = false;
    const int width = std::max(0, viewport()->width());
    const int rowWidth = std::max(0, width - 2 * padding);
    const int top = verticalScrollBar()->value();
    const int screen = std::max(viewport()->height(), 1);
    // Rows are kept one screen above and below the visible part: at scroll position 1000 with a
    // 600 pixel viewport, from 400 to 2200.
    const int keepFrom = top - screen;
    const int keepTo = top + 2 * screen;

    // The column's height first, from what is known, so the scroll range
    // is right before rows are made.
    const RowHeightEstimate estimate;
    int y = padding;
    std::vector<std::pair<int, int>> spans; // top and height of every file
    spans.reserve(m_files.size());
    for (const FileDiff &file : m_files) {
        const int height = heightOf(file, estimate);
        spans.emplace_back(y, height);
        y += height + spacing;
    }
    // Drops the gap counted after the last file. With padding 10, spacing 6 and heights 40 and 60,
    // y ends at 122 and the total is 126.
    const int total = m_files.empty() ? 0 : y - spacing + padding;
    m_canvas->resize(width, std::max(total, 0));

    for (size_t i = 0; i < m_files.size(); ++i) {
        const FileDiff &file = m_files[i];
        const auto [rowTop, height] = spans[i];
        const bool near = rowTop + height >= keepFrom && rowTop <= keepTo;
        FileDiffRow *row = m_rows.value(file.path);
        if (!near) {
            // A row holding the keyboard focus stays alive out of range, so scrolling doesn't
            // destroy the widget being used.
            if (row && !row->isAncestorOf(QApplication::focusWidget())) {
                m_heights.insert(file.path, height);
                m_rows.remove(file.path);
                // Deletion waits for the event loop in case the row is still handling an event;
                // hiding takes it off screen now.
                row->deleteLater();
                row->hide();
            } else if (row) {
                row->setGeometry(padding, rowTop, rowWidth, height);
            }
            continue;
        }
        if (!row) {
            row = m_makeRow(file);
            m_rows.insert(file.path, row);
            adopt(row);
        }
        const int measured = row->hasHeightForWidth() ? row->heightForWidth(rowWidth) : row->sizeHint().height();
        row->setGeometry(padding, rowTop, rowWidth, measured);
        // The rows below were placed using the old height, so they are only right after another
        // pass.
        if (measured != height)
            scheduleRelayout();
        m_heights.insert(file.path, measured);
    }
    // Tab order follows the list.
    QWidget *previous = nullptr;
    for (const FileDiff &file : m_files) {
        FileDiffRow *row = m_rows.value(file.path);
        if (!row)
            continue;
        if (previous)
            QWidget::setTabOrder(previous, row);
        previous = row;
    }
}

void ChangesFileList::reveal(const QString &path)
{
    // Brings the canvas size up to date first, since the scroll range limits where ensureVisible()
    // can go.
    relayoutNow();
    const RowHeightEstimate estimate;
    int y = padding;
    for (const FileDiff &file : m_files) {
        if (file.path == path)
            break;
        y += heightOf(file, estimate) + spacing;
    }
    // Brings the row's top edge into view with a 40 pixel margin, not necessarily the whole row.
    // An unlisted path leaves y past the last file, which scrolls to the end.
    ensureVisible(0, y, 0, 40);
    relayoutNow();
}

void ChangesFileList::scheduleRelayout()
{
    if (m_relayoutPending)
        return;
    m_relayoutPending = true;
    QTimer::singleShot(0, this, [this] {
        // A direct relayoutNow() in the meantime clears the flag, and this call then does nothing.
        if (m_relayoutPending)
            relayoutNow();
    });
}

bool ChangesFileList::eventFilter(QObject *watched, QEvent *event)
{
    // Only queued, so a burst of requests from several rows costs one pass; the event still
    // reaches the row.
    if (event->type() == QEvent::LayoutRequest && qobject_cast<FileDiffRow *>(watched))
        scheduleRelayout();
    return QScrollArea::eventFilter(watched, event);
}

void ChangesFileList::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // The canvas isn't resized by the scroll area, so its width follows the viewport only through
    // this pass.
    relayoutNow();
}

} // namespace quelvar
