#pragma once

#include <QWidget>

class QComboBox;
class QLineEdit;

namespace quelvar {

class AppModel;
class SymbolLabel;

// The Agent tab: whether the agent executable was found, a path of the
// user's own with a way to look again, and the wire protocol new sessions
// ask for. Editing the path stores it; only "Re-detect runtime" runs it.
class AgentSettings : public QWidget {
    Q_OBJECT
public:
    explicit AgentSettings(AppModel &app, QWidget *parent = nullptr);

    // "Connected to <gateway>/v1".
    static QString gatewayFooter();

private:
    void showRuntime();

    AppModel &m_app;
    SymbolLabel *m_runtime;
    QLineEdit *m_path;
    QComboBox *m_wire;
};

} // namespace quelvar
