#pragma once

#include "views/components/ProseView.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <optional>

namespace quelvar {

// The process-wide registry that lets one drag select across many prose
// views of a window, and a press anywhere else clear every selection.
class UnifiedTextSelection final : public QObject {
    Q_OBJECT
public:
    static UnifiedTextSelection &shared();

    // Adds a view; each view registers once, when it is first shown.
    // Installs the background-press filter on the first call.
    void registerView(ProseView *view);

    // The window's registered, visible prose views, top to bottom; views
    // with equal top edges keep their registration order.
    QList<ProseView *> ordered(const QWidget *window) const;
    // The selected pieces of the window's views joined by a blank line, in
    // on-screen order; absent unless at least two views hold a selection.
    std::optional<QString> combinedSelectedText(const QWidget *window) const;

    // The view under the vertical window coordinate `y`: the first that
    // spans it, else the nearest by distance to its nearer edge, the upper
    // winning a tie; absent only for an empty list.
    static std::optional<int> viewIndex(int y, const QList<ProseView *> &ordered);

    // Clears every view's highlight and selection except `keep`'s selection.
    void clearAll(ProseView *keep = nullptr);

    // A drag that starts in `anchor` at `anchorIndex`, then follows the
    // pointer at `windowPos` (in the anchor's window coordinates).
    void beginDrag(ProseView *anchor, int anchorIndex);
    void dragTo(ProseView *anchor, QPoint windowPos);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    UnifiedTextSelection() = default;

    QList<QPointer<ProseView>> m_views;
    qsizetype m_liveAtSweep = 0;
    bool m_filterInstalled = false;
    int m_anchorIndex = 0;
    bool m_crossed = false;
};

} // namespace quelvar
