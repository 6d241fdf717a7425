#pragma once

#include <QWidget>

namespace quelvar {

class AppModel;

// The settings window: a second top-level window with the General, Account,
// Usage, Agent and Defaults tabs. It is handed the application model and
// nothing else (in particular not the update controller).
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(AppModel &app, QWidget *parent = nullptr);

    AppModel &app() const { return m_app; }

private:
    AppModel &m_app;
};

} // namespace quelvar
