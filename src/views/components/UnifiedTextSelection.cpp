/*
 * Lets one drag select text across several prose views. beginDrag clears old selections and
 * records where the drag started; each dragTo then gives every visible view of the window its part
 * of the range. The anchor holds its part as a real selection and the other views hold theirs as a
 * span, and the combined text is read from both. Views are kept as guarded pointers, so a deleted
 * one turns null and is skipped. A filter on the application clears everything on a left press
 * outside a prose view.
 */
#include "views/components/UnifiedTextSelection.h"

#include <QApplication>
#include <QMouseEvent>

#include <algorithm>

namespace quelvar {

namespace {

// The top edge in window coordinates, a common scale for views with different parents.
int topIn(const ProseView *view, const QWidget *window) { return view->mapTo(window, QPoint(0, 0)).y(); }

} // namespace

// Created on first use and never deleted, so it stays valid while static objects are destroyed at
// exit.
UnifiedTextSelection &UnifiedTextSelection::shared()
{
    static auto *instance = new UnifiedTextSelection;
    return *instance;
}

void UnifiedTextSelection::registerView(ProseView *view)
{
    // Views that went leave null entries, swept once they could be half of
    // the list, so registering thousands of views stays linear.
    if (m_views.size() >= 2 * m_liveAtSweep + 64) {
        // With 100 views live at the last sweep, the next waits until the list holds 264 entries,
        // null ones included.
        m_views.removeIf([](const QPointer<ProseView> &v) { return v.isNull(); });
        m_liveAtSweep = m_views.size();
    }
    m_views.append(view);
    // Without an application object yet, a later registration tries again.
    if (!m_filterInstalled && qApp) {
        qApp->installEventFilter(this);
        m_filterInstalled = true;
    }
}

QList<ProseView *> UnifiedTextSelection::ordered(const QWidget *window) const
{
    QList<std::pair<int, ProseView *>> found;
    for (const QPointer<ProseView> &view : m_views) {
        if (view && view->window() == window && view->isVisible())
            found.append({topIn(view, window), view});
    }
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<ProseView *> out;
    out.reserve(found.size());
    for (const auto &entry : found)
        out.append(entry.second);
    return out;
}

std::optional<QString> UnifiedTextSelection::combinedSelectedText(const QWidget *window) const
{
    QStringList pieces;
    for (ProseView *view : ordered(window)) {
        const TextRange range = view->selection().isEmpty() ? view->span() : view->selection();
        if (!range.isEmpty())
            pieces.append(view->textIn(range));
    }
    if (pieces.size() < 2)
        return std::nullopt;
    return pieces.join(QStringLiteral("\n\n"));
}

std::optional<int> UnifiedTextSelection::viewIndex(int y, const QList<ProseView *> &ordered)
{
    if (ordered.isEmpty())
        return std::nullopt;
    const QWidget *window = ordered.first()->window();
    int nearest = 0;
    int nearestDistance = std::numeric_limits<int>::max();
    for (int i = 0; i < ordered.size(); ++i) {
        const int top = topIn(ordered[i], window);
        const int bottom = top + ordered[i]->height();
        if (top <= y && y <= bottom)
            return i;
        // With views at 0 to 40 and 60 to 100, a y of 50 is 10 away from both, and the strict
        // comparison below keeps the first.
        const int distance = y < top ? top - y : y - bottom;
        if (distance < nearestDistance) {
            nearest = i;
            nearestDistance = distance;
        }
    }
    return nearest;
}

// Covers every registered view, hidden ones and those of other windows included, unlike the
// ordered list.
void UnifiedTextSelection::clearAll(ProseView *keep)
{
    for (const QPointer<ProseView> &view : m_views) {
        if (!view)
            continue;
        view->setSpan({});
        if (view != keep)
            view->setSelection(0, 0);
    }
}

void UnifiedTextSelection::beginDrag(ProseView *anchor, int anchorIndex)
{
    clearAll();
    anchor->setSelection(anchorIndex, anchorIndex);
    m_anchorIndex = anchorIndex;
    m_crossed = false;
}

void UnifiedTextSelection::dragTo(ProseView *anchor, QPoint windowPos)
{
    const QWidget *window = anchor->window();
    const QList<ProseView *> views = ordered(window);
    const int a = int(views.indexOf(anchor));
    // An anchor that is hidden or not registered is missing from the list, and the drag then does
    // nothing.
    if (a < 0)
        return;
    const int t = viewIndex(windowPos.y(), views).value_or(a);
    ProseView *target = views[t];
    const int targetIndex = target->positionAt(target->mapFrom(window, windowPos));
    // Stays set until the next beginDrag. A drag that comes back into its anchor must still run
    // the loop below, which clears the spans left on the other views.
    if (t != a)
        m_crossed = true;
    if (!m_crossed) {
        anchor->setSelection(m_anchorIndex, targetIndex);
        return;
    }
    // Forward means the target lies after the anchor. From offset 5 in view 0 to offset 3 in view
    // 2, view 0 gets 5 to its end, view 1 all of its text and view 2 gets 0 to 3. Dragged the
    // other way, from 5 in view 2 to 3 in view 0, view 0 gets 3 to its end and view 2 gets 0 to 5.
    const bool forward = a < t || (a == t && targetIndex >= m_anchorIndex);
    for (int c = 0; c < views.size(); ++c) {
        const int length = views[c]->textLength();
        TextRange range;
        if (c < std::min(a, t) || c > std::max(a, t))
            range = {};
        else if (a == t)
            range = {std::min(m_anchorIndex, targetIndex), std::max(m_anchorIndex, targetIndex)};
        else if (c == a)
            range = forward ? TextRange{m_anchorIndex, length} : TextRange{0, m_anchorIndex};
        else if (c == t)
            range = forward ? TextRange{0, targetIndex} : TextRange{targetIndex, length};
        else
            range = {0, length};
        if (views[c] == anchor) {
            anchor->setSelection(range.start, range.end);
            anchor->setSpan({});
        } else {
            views[c]->setSelection(0, 0);
            views[c]->setSpan(range);
        }
    }
}

// Never consumes the press, so the widget under it still reacts.
bool UnifiedTextSelection::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton
        && !qobject_cast<ProseView *>(watched))
        clearAll();
    return false;
}

} // namespace quelvar
