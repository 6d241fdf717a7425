#pragma once

#include "state/ArenaController.h"
#include "theme/Theme.h"
#include "views/sheets/DiffContainer.h"
#include "views/sheets/Sheet.h"
#include "views/shell/SymbolLabel.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;

namespace quelvar {

class AppModel;
class ArenaModelPicker;
class ChatSession;
class Clock;
class ConversationView;

class ThemedLabel;

class Spinner;
class StatusDot;

// One competitor's column of the arena: its status and model picker, its
// live transcript with its pending questions, and a footer measuring its
// result (changed files against the arena's base commit, tokens and cost,
// response time) with the buttons to review the full diff and adopt it.
class ArenaPane : public QWidget {
    Q_OBJECT
public:
    static constexpr int reviewWidth = 820;
    static constexpr int reviewHeight = 600;
    static constexpr int tickMs = 100;

    ArenaPane(std::shared_ptr<ChatSession> session, AppModel &app, std::optional<QString> baseline, ArenaMode mode,
              QWidget *parent = nullptr, Clock *clock = nullptr);
    ~ArenaPane() override;

    // ---- inputs, set by the sheet as its state changes
    void setBaseline(std::optional<QString> baseline);
    void setMode(ArenaMode mode);
    void setCanChoose(bool canChoose);
    void setChoosing(bool choosing);
    void setOnChoose(std::function<void()> onChoose) { m_onChoose = std::move(onChoose); }

    const std::shared_ptr<ChatSession> &session() const { return m_session; }

    // ---- view state
    const QString &resultDiff() const { return m_resultDiff; }
    int changedFiles() const { return m_changedFiles; }
    bool loadingDiff() const { return m_loadingDiff; }
    bool showDiff() const;
    // Reloads the competitor's full diff against the baseline; the newest
    // reload decides what is shown.
    void reloadResultDiff();
    // The review button's action: opens the result sheet, then reloads.
    void review();

    // ---- parts, for hosts and tests
    StatusDot *statusDot() const { return m_dot; }
    ArenaModelPicker *picker() const { return m_picker; }
    ConversationView *conversation() const { return m_conversation; }
    QWidget *workspaceItem() const;
    SymbolLabel *readOnlyLabel() const { return m_readOnly; }
    QWidget *preparingItem() const { return m_preparing; }
    SymbolLabel *changedLabel() const { return m_changed; }
    SymbolLabel *tokensLabel() const { return m_tokens; }
    ThemedLabel *costLabel() const { return m_cost; }
    SymbolLabel *responseTimeLabel() const { return m_responseTime; }
    QToolButton *reviewButton() const { return m_reviewButton; }
    QPushButton *useButton() const { return m_useButton; }
    Spinner *useSpinner() const { return m_useSpinner; }
    Sheet *reviewSheet() const { return m_reviewSheet; }
    DiffContainer *reviewContainer() const { return m_reviewContainer; }

signals:
    // A reload's result was applied.
    void resultDiffChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Loaded;
    static QCoro::Task<> runReload(QPointer<ArenaPane> self, quint64 generation, QString folder, QString baseline);
    QString reloadKey() const;
    void reloadIfKeyChanged();
    void refreshHeader();
    void refreshWorkspace();
    void refreshTokens();
    void refreshResponseTime();
    void scheduleTick();
    void refreshButtons();
    void pushToSheet();
    void requestPrice();

    std::shared_ptr<ChatSession> m_session;
    AppModel &m_app;
    Clock *m_clock;
    std::optional<QString> m_baseline;
    ArenaMode m_mode;
    bool m_canChoose = false;
    bool m_choosing = false;
    std::function<void()> m_onChoose;

    QString m_resultDiff;
    std::optional<QString> m_diffError;
    int m_changedFiles = 0;
    bool m_loadingDiff = false;
    quint64 m_generation = 0;
    QString m_key;
    std::optional<quint64> m_tick;

    StatusDot *m_dot = nullptr;
    ArenaModelPicker *m_picker = nullptr;
    ConversationView *m_conversation = nullptr;
    QWidget *m_footer = nullptr;
    SymbolLabel *m_readOnly = nullptr;
    QWidget *m_preparing = nullptr;
    SymbolLabel *m_changed = nullptr;
    SymbolLabel *m_tokens = nullptr;
    ThemedLabel *m_cost = nullptr;
    SymbolLabel *m_responseTime = nullptr;
    QToolButton *m_reviewButton = nullptr;
    QPushButton *m_useButton = nullptr;
    Spinner *m_useSpinner = nullptr;
    QPointer<Sheet> m_reviewSheet;
    QPointer<DiffContainer> m_reviewContainer;
};

} // namespace quelvar
