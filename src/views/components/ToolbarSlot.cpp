/*
 * Holds toolbars in a vertical layout without margins, and finds the slot for a widget by walking
 * up its ancestors.
 */
#include "views/components/ToolbarSlot.h"

#include <QVBoxLayout>

namespace quelvar {

ToolbarSlot::ToolbarSlot(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("toolbar-slot"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

ToolbarSlot *ToolbarSlot::of(const QWidget *widget)
{
    // The walk starts at the parent, so a slot that is a child of the widget itself is not
    // considered.
    for (const QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *slot = w->findChild<ToolbarSlot *>(QString(), Qt::FindDirectChildrenOnly))
            return slot;
    }
    return nullptr;
}

void ToolbarSlot::hold(QWidget *toolbar)
{
    // A toolbar already here keeps its place in the layout.
    if (toolbar->parentWidget() == this)
        return;
    toolbar->setParent(this);
    layout()->addWidget(toolbar);
}

} // namespace quelvar
