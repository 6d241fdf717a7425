#pragma once

#include "core/Diff.h"
#include "theme/Theme.h"

#include <QWidget>

class QPainter;

namespace quelvar {

// The one-letter badge of a file's status, 17 × 17, in the status's tint.
class StatusBadge : public QWidget {
    Q_OBJECT
public:
    explicit StatusBadge(FileDiff::Status status, QWidget *parent = nullptr);

    static QString letter(FileDiff::Status status);
    static ColorRole tint(FileDiff::Status status);
    // The status as words, for accessible names ("Modified").
    static QString statusName(FileDiff::Status status);

    FileDiff::Status status() const { return m_status; }
    QSize sizeHint() const override { return QSize(side, side); }
    QSize minimumSizeHint() const override { return sizeHint(); }

    static constexpr int side = 17;
    // Paints the badge with its top-left corner at `topLeft`.
    static void paint(QPainter &p, const QPointF &topLeft, FileDiff::Status status);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    FileDiff::Status m_status;
};

// A row of small squares showing the share of added against removed lines.
class DiffStatBar : public QWidget {
    Q_OBJECT
public:
    DiffStatBar(int additions, int deletions, int segments, QWidget *parent = nullptr);

    // The number of green squares: 0 without additions, else the additions'
    // share of `segments` rounded half away from zero, at least 1 and at most
    // `segments`.
    static int greenSquares(int additions, int deletions, int segments);
    // The colour of every square, left to right.
    static std::vector<ColorRole> squareColors(int additions, int deletions, int segments);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_additions;
    int m_deletions;
    int m_segments;
};

} // namespace quelvar
