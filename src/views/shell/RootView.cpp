/*
 * Keeps exactly one screen in the stack, chosen by the model's route. The constructor and each
 * routeChanged signal run updateScreen(), which retires the old screen, builds the new one and
 * announces it.
 */
#include "views/shell/RootView.h"

#include "state/AppModel.h"
#include "views/shell/InAppNotifications.h"
#include "views/shell/MenuCommands.h"
#include "views/onboarding/OnboardingView.h"
#include "views/shell/MainView.h"

namespace quelvar {

RootView::RootView(const ShellContext &context, MainViewParts parts, QWidget *parent)
    : QStackedWidget(parent), m_context(context), m_parts(std::move(parts))
{
    setObjectName(QStringLiteral("root"));
    connect(&m_context.app, &AppModel::routeChanged, this, &RootView::updateScreen);
    updateScreen();
}

MainView *RootView::mainView() const
{
    // The cast also gives null when there is no screen yet.
    return qobject_cast<MainView *>(m_screen.data());
}

void RootView::updateScreen()
{
    const bool main = m_context.app.route() == AppModel::Route::main;
    // A route that keeps the same kind of screen leaves it alone. The m_screen test matters at the
    // first call, where onboarding would otherwise look already shown.
    if (m_screen && (mainView() != nullptr) == main)
        return;
    if (m_screen) {
        // The leaving screen may be the one whose action changed the route.
        removeWidget(m_screen);
        // Until it goes it hears no more commands or broadcasts.
        if (m_context.commands)
            QObject::disconnect(m_context.commands, nullptr, m_screen.data(), nullptr);
        QObject::disconnect(&InAppNotifications::center(), nullptr, m_screen.data(), nullptr);
        m_screen->hide();
        // Deferred, because the screen's own code may still be on the call stack.
        m_screen->deleteLater();
    }
    if (main)
        m_screen = new MainView(m_context, m_parts, this);
    else
        m_screen = new OnboardingView(m_context.app, this);
    addWidget(m_screen);
    setCurrentWidget(m_screen);
    emit screenChanged(m_screen);
    // While hidden, as during construction, showEvent() reports instead.
    if (isVisible())
        m_context.app.markInteractive();
}

void RootView::showEvent(QShowEvent *event)
{
    QStackedWidget::showEvent(event);
    m_context.app.markInteractive();
}

} // namespace quelvar
