#pragma once

#include <QWidget>

class QTabWidget;

namespace quelvar {

class AppModel;
class Notifier;

// The settings window: a second top-level window with the General, Account,
// Usage, Agent and Defaults tabs, each writing straight to the application
// model. It is handed the model and the notifier and nothing else (in
// particular not the update controller). Escape and Ctrl+W close it.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int windowWidth = 560;
    static constexpr int windowHeight = 470;

    SettingsWindow(AppModel &app, Notifier &notifier, QWidget *parent = nullptr);

    AppModel &app() const { return m_app; }
    Notifier &notifier() const { return m_notifier; }
    QTabWidget *tabs() const { return m_tabs; }

    // Shows the window in front, a transient child of `anchor`'s window;
    // when it was closed, it opens centred over that window and moved as
    // little as needed to lie inside the available area of its screen (on
    // Wayland the compositor places it).
    void showNear(const QWidget *anchor);

    // Adds a tab after the existing ones, labelled `title` with `symbol`.
    void addTab(QWidget *page, const QString &symbol, const QString &title);

private:
    AppModel &m_app;
    Notifier &m_notifier;
    QTabWidget *m_tabs;
};

} // namespace quelvar
