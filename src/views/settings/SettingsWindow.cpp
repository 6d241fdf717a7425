/*
 * Builds the settings window and finds its place on screen. The constructor fills the tab widget,
 * wires the closing keys and fixes the size, which showNear later measures with. showNear first
 * ties the window to the anchor's window, then works out a position if the window is hidden and
 * the platform lets it place itself, and finally shows and raises it. A window that is already
 * open therefore stays where the user put it.
 */
#include "views/settings/SettingsWindow.h"

#include "platform/WindowSystem.h"
#include "theme/Symbols.h"
#include "views/components/PopupPlacement.h"
#include "views/settings/AccountSettings.h"
#include "views/settings/AgentSettings.h"
#include "views/settings/DefaultsSettings.h"
#include "views/settings/GeneralSettings.h"
#include "views/settings/UsageSettings.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QKeySequence>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWindow>

namespace quelvar {

namespace {
constexpr const char *tabSymbolProperty = "quelvarTabSymbol";
constexpr int tabSymbolSize = 16;
} // namespace

SettingsWindow::SettingsWindow(AppModel &app, Notifier &notifier, QWidget *parent)
    : QWidget(parent, Qt::Window), m_app(app), m_notifier(notifier), m_tabs(new QTabWidget(this))
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Settings"));
    m_tabs->setDocumentMode(true);
    m_tabs->setUsesScrollButtons(false);

    addTab(new GeneralSettings(app, notifier), QStringLiteral("gearshape"), QStringLiteral("General"));
    addTab(new AccountSettings(app), QStringLiteral("person.crop.circle"), QStringLiteral("Account"));
    addTab(new UsageSettings(app), QStringLiteral("chart.bar.xaxis"), QStringLiteral("Usage"));
    addTab(new AgentSettings(app), QStringLiteral("wand.and.rays"), QStringLiteral("Agent"));
    addTab(new DefaultsSettings(app), QStringLiteral("slider.horizontal.3"), QStringLiteral("Defaults"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_tabs);

    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto *shortcut = new QShortcut(keys, this);
        // The keys work wherever the focus sits in this window and have no effect in other
        // windows. close() hides the window, as no delete-on-close is set here, so showNear can
        // open it again.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
    setFixedSize(windowWidth, windowHeight);
}

void SettingsWindow::showNear(const QWidget *anchor)
{
    // The anchor may be any widget inside the other window. A null anchor is allowed and leads to
    // the centre of the primary screen.
    const QWidget *near = anchor ? anchor->window() : nullptr;
    // A child of the main window for the window manager or compositor,
    // which keeps it over that window and places it there.
    if (near && near->windowHandle()) {
        // windowHandle() is null until the native window exists, so it is made now; the parent is
        // then in place before the first showing.
        create();
        windowHandle()->setTransientParent(near->windowHandle());
    }
    // On Wayland the compositor alone places windows.
    if (!isVisible() && !WindowSystem::compositorPlacesWindows()) {
        const QScreen *screen = near ? near->screen() : QGuiApplication::primaryScreen();
        if (screen) {
            const QRect area = screen->availableGeometry();
            // The window manager's frame is not known before the first
            // showing: the anchor's frame stands in for it.
            QMargins frame;
            if (near) {
                const QRect inner = near->geometry();
                const QRect outer = near->frameGeometry();
                // A client area at (100, 130) inside a frame at (92, 100) gives a left margin of 8
                // and a top margin of 30.
                frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                                 outer.right() - inner.right(), outer.bottom() - inner.bottom());
            }
            // The rectangle covers the window with its frame, so the title bar is kept on the
            // screen too: with margins of 8, 30, 8 and 8 the 560 by 470 window counts as 576 by
            // 508.
            QRect placed(QPoint(), size().grownBy(frame));
            placed.moveCenter(near ? near->frameGeometry().center() : area.center());
            // move() places a top-level window by the corner of its frame, so the framed
            // rectangle's corner is passed unchanged.
            move(PopupPlacement::keptInside(placed, area).topLeft());
        }
    }
    show();
    // show() does nothing for a window that is already visible; these two calls bring it to the
    // front in that case.
    raise();
    activateWindow();
}

void SettingsWindow::addTab(QWidget *page, const QString &symbol, const QString &title)
{
    page->setParent(m_tabs);
    // Keeps the symbol's name with the page, as the tab itself receives only the finished icon.
    page->setProperty(tabSymbolProperty, symbol);
    m_tabs->addTab(page, Symbols::tintedIcon(symbol, tabSymbolSize, ColorRole::textSecondary), title);
}

} // namespace quelvar
