#pragma once

#include "core/Diff.h"

#include <QHash>
#include <QScrollArea>

#include <functional>
#include <vector>

namespace quelvar {

class FileDiffRow;
class RowHeightEstimate;

// The changes panel's file list: a vertical scroll area whose column places
// one row per file by hand (12 px padding, 8 px between rows). Only rows
// within a screen of the viewport exist; the others keep their last measured
// height (or an estimate). Rows are keyed by path and made by `makeRow`.
class ChangesFileList : public QScrollArea {
    Q_OBJECT
public:
    using RowFactory = std::function<FileDiffRow *(const FileDiff &file)>;
    using ExpandedQuery = std::function<bool(const QString &path)>;

    static constexpr int padding = 12;
    static constexpr int spacing = 8;

    ChangesFileList(RowFactory makeRow, ExpandedQuery isExpanded, QWidget *parent = nullptr);

    // Shows `files`; rows of paths still listed are kept and updated.
    void setFiles(const std::vector<FileDiff> &files);
    // The row of `path` while it exists.
    FileDiffRow *rowFor(const QString &path) const { return m_rows.value(path); }
    // Every row that exists now.
    QList<FileDiffRow *> rows() const { return m_rows.values(); }
    // Lays the column out at once (otherwise it happens once per event-loop turn).
    void relayoutNow();
    // Makes the row of `path` exist and scrolls it into view.
    void reveal(const QString &path);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void scheduleRelayout();
    int heightOf(const FileDiff &file, const RowHeightEstimate &estimate) const;
    void adopt(FileDiffRow *row);

    RowFactory m_makeRow;
    ExpandedQuery m_isExpanded;
    QWidget *m_canvas = nullptr;
    std::vector<FileDiff> m_files;
    QHash<QString, FileDiffRow *> m_rows;
    QHash<QString, int> m_heights;
    bool m_relayoutPending = false;
};

} // namespace quelvar
