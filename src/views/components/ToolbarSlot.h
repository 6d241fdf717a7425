#pragma once

#include <QWidget>

namespace quelvar {

// The strip at the top of a column where the screen shown in that column
// puts its toolbar, above whatever else the column holds over the screen (a
// guide card). It takes no height while no shown screen has put a toolbar
// in it. The screen keeps owning its toolbar: it hides it when it hides and
// deletes it when it goes.
class ToolbarSlot : public QWidget {
    Q_OBJECT
public:
    explicit ToolbarSlot(QWidget *parent = nullptr);

    // The slot of the nearest ancestor of `widget` that has one as a direct
    // child, else null.
    static ToolbarSlot *of(const QWidget *widget);

    // Puts `toolbar` into this strip.
    void hold(QWidget *toolbar);
};

} // namespace quelvar
