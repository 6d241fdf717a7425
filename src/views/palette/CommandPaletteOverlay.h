#pragma once

#include "views/palette/PaletteItems.h"
#include "views/shell/MainViewParts.h"

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QListView;

namespace quelvar {

class ClockTimer;
class EscapeCatcher;
class PaletteListModel;

// The command palette: a search field over the ranked palette items, laid
// over the whole main view on a dimmed backdrop. Typing filters; Up and Down
// move the highlight (wrapping); Return or a click runs an item after the
// palette asked its host to dismiss it; Escape anywhere in the application,
// or a click on the backdrop, dismisses. Each showing is a new overlay: an
// empty query, the first row highlighted, the focus in the field. While it
// lives it follows the model, rebuilding at most ten times a second.
class CommandPaletteOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int panelWidth = 580;
    static constexpr int panelTop = 110;
    static constexpr int panelRadius = 14;
    static constexpr int listMaxHeight = 320;
    static constexpr int listPadding = 6;
    static constexpr int fieldFontSize = 15;
    static constexpr int rebuildIntervalMs = 100;

    CommandPaletteOverlay(const ShellContext &context, std::function<void()> dismiss, QWidget *parent);
    ~CommandPaletteOverlay() override;

    QLineEdit *field() const { return m_field; }
    QListView *list() const { return m_list; }
    QLabel *noMatchesLabel() const { return m_noMatches; }
    QWidget *panel() const { return m_panel; }

    // The filtered, ranked items now listed.
    QList<PaletteItem> visible() const;
    // The highlighted position in `visible()`; not clamped.
    int selectedIndex() const;
    // Runs the highlighted item: nothing when the highlight is outside the
    // list; otherwise dismisses first, then runs a copy of it.
    void runSelected();
    // Asks the host to remove the overlay; Escape is no longer caught.
    void dismiss();
    // Whether this overlay still catches Escape.
    bool catchesEscape() const;

protected:
    // The search field is the palette's one stop for the keyboard: Tab and
    // Shift+Tab leave the focus there, never on what lies behind.
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    void refilter();
    void scheduleRebuild();
    void watchSessions();
    void moveSelection(int step);
    void setSelectedIndex(int index);
    void runRow(int row);
    void layoutPanel();

    ShellContext m_context;
    std::function<void()> m_dismiss;
    PaletteFilter m_filter;
    QWidget *m_panel;
    QLineEdit *m_field;
    QWidget *m_divider;
    QLabel *m_noMatches;
    QListView *m_list;
    QWidget *m_listBox = nullptr;
    QWidget *m_search = nullptr;
    PaletteListModel *m_model;
    EscapeCatcher *m_escape;
    ClockTimer *m_rebuildTimer;
    QObject *m_sessionWatch = nullptr;
};

} // namespace quelvar
