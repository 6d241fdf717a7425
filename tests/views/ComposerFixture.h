/*
 * Assembles a composer around one live session and replaces its outer edges with recorders and a
 * fake agent. The view and the submission share the same slash and mention controllers, so a menu
 * opened by typing in the view is the one the submission accepts from. Keys go from the view
 * through its actions to the submission and on to the agent as an exec run. The constructor
 * prepares the session and the submission, but the view exists only after showComposer().
 */
#pragma once

#include "AppModelFixture.h"

#include "support/FakeAgent.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"
#include "theme/Motion.h"
#include "views/chat/composer/ComposerInput.h"
#include "views/chat/composer/ComposerSubmission.h"
#include "views/chat/composer/ComposerView.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"

#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <vector>

namespace quelvar::test {

// A chat screen's composer parts over a real session of the application
// model, with a key, the fake agent as the agent path, and exec turns
// (read-only, so no Git baseline is taken). Client commands, actions and the
// model picker are recorded instead of run.
class ComposerFixture : public AppModelFixture {
protected:
    struct ClientCall {
        SlashCommand::ClientID id;
        QString args;
    };

    ComposerFixture()
    {
        // Turned off before any widget exists, so that checks need not wait for transitions to
        // end.
        Motion::setEnabled(false);
        app = makeApp();
        app->setRoute(AppModel::Route::main);
        app->setResolvedCodexPath(FakeAgent::executable());
        app->setRuntimeStatus(AppModel::RuntimeStatus::ready);
        app->setSelectedModelID(QStringLiteral("vendor/big"));
        session = app->createSession(addFolder(QStringLiteral("demo")), false, true);
        session->setEngineKind(EngineKind::exec);
        session->setSandbox(SandboxMode::readOnly);
        submission = std::make_unique<ComposerSubmission>(*session, *app, slash, mention);
        submission->runClient = [this](SlashCommand::ClientID id, const QString &args) {
            clientCalls.push_back({id, args});
        };
        submission->runAction = [this](SlashCommand::ActionID id) {
            actionCalls.push_back(id);
            // The model action is recorded and also passed on, so it ends in showModelPicker just
            // as a click on the model button does.
            if (id == SlashCommand::ActionID::model)
                submission->pickModel();
        };
        submission->showModelPicker = [this] { showModelPicker = true; };
    }
    ~ComposerFixture() override
    {
        // The view and the submission were built on references to the session and the controllers,
        // so they go first, while these still exist, and the session is shut down last.
        composer.reset();
        submission.reset();
        if (session)
            session->shutdown();
    }

    // The composer card, shown, with the screen's actions.
    ComposerView &showComposer()
    {
        composer = std::make_unique<ComposerView>(*session, *app, slash, mention);
        ComposerView::Actions actions;
        actions.submit = [this] { submission->submit(); };
        actions.acceptCommand = [this](const SlashCommand &c) { submission->acceptSlash(c); };
        actions.acceptMention = [this](const QString &path) { submission->acceptMention(path); };
        composer->setActions(actions);
        // The fixed width keeps line wrapping the same from test to test.
        composer->resize(640, composer->sizeHint().height());
        composer->show();
        composer->activateWindow();
        waitUntil([&] { return composer->input()->hasFocus(); }, 2000);
        return *composer;
    }

    // Holds every exec turn open until the gate "go" opens.
    void holdTurns()
    {
        // The thread and turn events come out before the gate, so a held turn already has its
        // thread id. Call this before sending.
        const QJsonArray steps{
            QJsonObject{{"out", QJsonObject{{"type", "thread.started"}, {"thread_id", "t-1"}}}},
            QJsonObject{{"out", QJsonObject{{"type", "turn.started"}}}},
            QJsonObject{{"gate", "go"}},
            QJsonObject{{"out", QJsonObject{{"type", "turn.completed"}}}},
        };
        fake.setScenario(QJsonObject{{"exec", steps}});
    }

    // The prompts the fake agent received, one per run.
    QStringList prompts() const
    {
        QStringList out;
        // A run without input yet adds an empty string, so positions still match the runs.
        for (const FakeAgentRun &run : fake.runs())
            out << run.stdinText.value_or(QString());
        return out;
    }
    bool waitForIdle() const
    {
        // Any status other than running counts, a failed turn included, and a turn that has not
        // started yet passes at once.
        return waitUntil([&] { return session->status() != SessionStatus::running; }, quelvar::test::waitCeilingMs);
    }

    QStringList notes() const
    {
        QStringList out;
        for (const TimelineEntry &entry : session->entries())
            if (const auto *note = entry.as<NoteEntry>())
                out << note->text();
        return out;
    }

    // Members are initialised before the constructor's body, so the key is in the environment when
    // the app is made.
    ScopedEnv key{"BRENVALDIUM_API_KEY", QByteArray("bv-test-key-0123456789")};
    FakeAgent fake;
    SlashController slash;
    MentionController mention;
    std::shared_ptr<ChatSession> session;
    std::unique_ptr<ComposerSubmission> submission;
    std::unique_ptr<ComposerView> composer;
    std::vector<ClientCall> clientCalls;
    std::vector<SlashCommand::ActionID> actionCalls;
    bool showModelPicker = false;
};

} // namespace quelvar::test
