#pragma once

#include "core/FirstRunJourney.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <memory>

namespace quelvar {

class AppModel;
class ChatSession;

// What the first-run guide card shows and does, without widgets: the stage
// and its texts, the badge, the primary button and its action, derived from
// the repositories, the guide's pinned session and whether an agent turn can
// start. Follows the model and the pinned session (rewiring when the pin or
// the session list changes) and says `changed` after any of them moved.
class FirstRunGuideState : public QObject {
    Q_OBJECT
public:
    using Stage = FirstRunJourney::Stage;

    // The task the guide gives the agent.
    static const QString guidedPrompt;

    explicit FirstRunGuideState(AppModel &app, QObject *parent = nullptr);

    AppModel &app() const { return m_app; }

    Stage stage() const;
    // The session the guide pinned, when it is still listed.
    std::shared_ptr<ChatSession> pinnedSession() const;
    // The pinned session is idle and has no worktree: making it failed.
    bool isolationFailed() const;
    // The pinned session's worktree is being made.
    bool preparing() const;
    // The pinned session's last turn failed.
    bool failed() const;

    // The symbol name of the stage badge.
    QString badgeSymbol() const;
    QString title() const;
    QString detail() const;
    // The primary button's label; empty while working (no button).
    QString actionTitle() const;
    // The card shows a progress indicator in place of the button.
    bool showsProgress() const { return stage() == Stage::working; }
    bool primaryEnabled() const;

    // The primary button: choose a repository, retry the safe workspace
    // (with the guided session selected, where its answer shows), run (or
    // retry) the first task, or open the changes or the ship center of the
    // guided session.
    void primaryAction();
    // Turns the guide off and unpins its session, which stays as an
    // ordinary session.
    void dismiss();

signals:
    void changed();

private:
    void rewire();
    void chooseRepository();
    void runFirstTask();
    void openGuided(bool shipCenter);

    AppModel &m_app;
    QList<QMetaObject::Connection> m_sessionConnections;
};

} // namespace quelvar
