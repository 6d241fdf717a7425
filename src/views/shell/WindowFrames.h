#pragma once

#include <QMargins>
#include <QPointer>
#include <QWidget>

namespace quelvar {

// Title bars and borders the application draws itself where the compositor
// draws none (WindowSystem::drawsOwnFrames()). Each framed window gets a
// title strip (its title, minimise, maximise and close; a drag moves the
// window through the compositor, a double click maximises) and, when it can
// be resized, edges that resize it through the compositor. The frame takes
// its room from the window's contents margins, so the window's layout keeps
// what it shows inside the frame.
namespace WindowFrames {

// The window property that keeps a window unframed (sheets draw their own
// edge).
inline constexpr char unframedProperty[] = "quelvar.unframed";

inline constexpr int titleHeight = 32;
inline constexpr int edgeWidth = 4;

// Frames every normal window and dialog when it is first shown, until
// the returned watcher (owned by the application object) is deleted.
QObject *install();

// Frames `window` (a top-level); nothing if it has a frame already or is
// not a normal window or dialog.
void attach(QWidget *window);

// The title strip of a framed window, or null.
QWidget *titleStrip(const QWidget *window);

} // namespace WindowFrames

// A window's frame: the title strip and the edges, laid out over the
// window's margins as the window changes size and state.
class WindowFrame : public QObject {
    Q_OBJECT
public:
    explicit WindowFrame(QWidget *window);

    QWidget *strip() const { return m_strip; }
    bool resizable() const;
    // The room the frame takes now on each side.
    QMargins margins() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    // Grows (or with negative margins shrinks) the window's size limits.
    void setLimitsGrownBy(QMargins frame);

    QWidget *m_window;
    QWidget *m_strip;
    QList<QWidget *> m_edges;
    QMargins m_ownMargins;
    bool m_resizable = false;
    QMargins m_applied;
    // What the frame added to the window's size when it was attached.
    QMargins m_sizeAdded;
};

} // namespace quelvar
