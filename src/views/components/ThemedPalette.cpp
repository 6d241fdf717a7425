/*
 * Ties chosen palette roles of a widget to theme colours through one helper object. The first call
 * creates the helper as a child of the widget; later calls find it there and add to its map. The
 * helper filters the widget's events and applies the whole map again on a palette change.
 */
#include "views/components/ThemedPalette.h"

#include <QEvent>
#include <QWidget>

#include <map>

namespace quelvar {

namespace {

// Lives as a child of the widget and sets its colours again on each palette
// change; a change that alters nothing sends no further event.
class PaletteFollower final : public QObject {
public:
    explicit PaletteFollower(QWidget *widget) : QObject(widget), m_widget(widget)
    {
        widget->installEventFilter(this);
    }

    void set(QPalette::ColorRole role, ThemeColor color)
    {
        m_colors.insert_or_assign(role, color);
        apply();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget &&
            (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
            apply();
        return false;
    }

private:
    void apply()
    {
        QPalette palette = m_widget->palette();
        bool changed = false;
        for (const auto &[role, color] : m_colors) {
            const QColor shown = color.resolve();
            // A role that shows the right colour but is not explicitly set also counts as changed,
            // so that it gets set.
            for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                changed = changed || palette.color(group, role) != shown || !palette.isBrushSet(group, role);
            palette.setColor(role, shown);
        }
        // setPalette can send another PaletteChange, which comes back here through the filter;
        // this test ends the recursion.
        if (changed)
            m_widget->setPalette(palette);
    }

    QWidget *m_widget;
    std::map<QPalette::ColorRole, ThemeColor> m_colors;
};

} // namespace

void setThemedPaletteColor(QWidget *widget, QPalette::ColorRole paletteRole, ThemeColor color)
{
    PaletteFollower *follower = nullptr;
    // The helper class has no Q_OBJECT, so qobject_cast cannot find it.
    for (QObject *child : widget->children())
        if ((follower = dynamic_cast<PaletteFollower *>(child)))
            break;
    if (!follower)
        follower = new PaletteFollower(widget);
    follower->set(paletteRole, color);
}

} // namespace quelvar
