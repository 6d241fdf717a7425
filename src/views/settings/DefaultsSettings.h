#pragma once

#include "core/AgentSettings.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QPushButton;

namespace quelvar {

class AppModel;
class SettingsSection;

// The Defaults tab: the model, sandbox, engine, approval policy and
// isolation that new sessions start with, each written to the model when the
// user picks it; and a way to reload the model catalog, which is also
// reloaded each time the tab is shown.
class DefaultsSettings : public QWidget {
    Q_OBJECT
public:
    explicit DefaultsSettings(AppModel &app, QWidget *parent = nullptr);

    static QString sandboxFooter(SandboxMode mode);
    static QString agentFooter(EngineKind engine, ApprovalPolicy policy);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void fillModels();
    void showChoices();

    AppModel &m_app;
    QComboBox *m_model;
    QComboBox *m_sandbox;
    QComboBox *m_engine;
    QComboBox *m_approvals;
    QCheckBox *m_isolate;
    QPushButton *m_refresh;
    SettingsSection *m_newSessions;
    SettingsSection *m_agent;
};

} // namespace quelvar
