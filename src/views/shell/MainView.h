#pragma once

#include "views/shell/MainViewParts.h"

#include <QPointer>
#include <QWidget>

class QSplitter;

namespace quelvar {

class ChatDetailView;
class FirstRunGuideView;

// The main screen: a split view of the sidebar column and the detail column
// (the selected session's page or the home view), the first-run guide card
// above the detail while the guide is on, and the command palette over
// everything while it is shown. The sidebar's visibility and the palette's
// flag live as long as this view; nothing is stored.
class MainView : public QWidget {
    Q_OBJECT
public:
    static constexpr int sidebarMinimumWidth = 252;
    static constexpr int sidebarIdealWidth = 288;
    static constexpr int sidebarMaximumWidth = 360;

    explicit MainView(const ShellContext &context, MainViewParts parts = MainViewParts::standard(),
                      QWidget *parent = nullptr);

    QSplitter *splitter() const { return m_splitter; }
    QWidget *sidebarColumn() const { return m_sidebarColumn; }
    ChatDetailView *detail() const { return m_detail; }
    // The guide card while the guide is on, else null.
    FirstRunGuideView *guide() const;
    // The palette overlay while shown, else null.
    QWidget *palette() const { return m_palette; }

    bool sidebarVisible() const { return m_sidebarVisible; }
    void setSidebarVisible(bool visible);
    void toggleSidebar() { setSidebarVisible(!m_sidebarVisible); }

    bool paletteShown() const { return m_paletteShown; }
    void setPaletteShown(bool shown);

signals:
    void sidebarVisibleChanged(bool visible);
    void paletteShownChanged(bool shown);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateGuide();
    void restoreFocusAfterPalette();

    ShellContext m_context;
    MainViewParts m_parts;
    QSplitter *m_splitter;
    QWidget *m_sidebarColumn;
    QWidget *m_detailColumn;
    ChatDetailView *m_detail;
    QPointer<FirstRunGuideView> m_guide;
    QPointer<QWidget> m_palette;
    // Where the keyboard focus was when the palette opened; it goes back
    // there when the palette closes.
    QPointer<QWidget> m_focusBeforePalette;
    bool m_sidebarVisible = true;
    bool m_paletteShown = false;
    bool m_wasShown = false;
};

} // namespace quelvar
