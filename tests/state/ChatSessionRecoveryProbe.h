#pragma once

#include "ChatSessionTestSupport.h"
#include "ChatSessionTurnProbe.h"

#include "core/BlockingWork.h"
#include "services/SessionStore.h"
#include "state/ChatSession.h"
#include "support/FakeAgent.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quelvar {

// Reaches the failure path and the last-dispatch fields, so failures,
// stalls and retries can be driven without an agent.
class ChatSessionRecoveryProbe {
public:
    static void fail(ChatSession &s, const QString &message, std::optional<FailureKind> kind = std::nullopt)
    {
        s.handleTurnFailure(message, kind);
    }
    static void startWatchdog(ChatSession &s) { s.startWatchdog(); }
    // What a dispatch of `prompt` with this key and path would have left.
    static void setLastDispatch(ChatSession &s, const QString &prompt, const QString &apiKey,
                                const QString &codexPath)
    {
        s.m_lastSentPrompt = prompt;
        s.m_lastApiKey = apiKey;
        s.m_lastCodexPath = codexPath;
    }
    static void setThreadId(ChatSession &s, const QString &threadId) { s.m_threadId = threadId; }
};

namespace test {

inline const QString kRecoveryKey = QStringLiteral("bv-test-key-0123456789");

template <typename Entry>
QList<Entry *> entriesOf(const ChatSession &s)
{
    QList<Entry *> out;
    for (const TimelineEntry &e : s.entries()) {
        if (Entry *entry = e.as<Entry>())
            out.append(entry);
    }
    return out;
}

// The texts of the assistant replies, oldest first.
inline QStringList replyTexts(const ChatSession &s)
{
    QStringList out;
    for (const AssistantEntry *reply : entriesOf<AssistantEntry>(s))
        out.append(reply->text());
    return out;
}

// The messages of the error rows, oldest first.
inline QStringList errorMessages(const ChatSession &s)
{
    QStringList out;
    for (const ErrorEntry *error : entriesOf<ErrorEntry>(s))
        out.append(error->message());
    return out;
}

// Saves the session to the store, shuts it down and makes it again from
// what the store loads, as a restart of the application would.
inline void reloadFromStore(std::unique_ptr<ChatSession> &session)
{
    SessionStore::saveAll({session->snapshot()});
    session->shutdown();
    session.reset();
    const QList<SessionSnapshot> stored = SessionStore::load();
    if (stored.size() == 1)
        session = std::make_unique<ChatSession>(stored[0]);
}

inline QString engineName(EngineKind kind)
{
    return kind == EngineKind::exec ? QStringLiteral("exec") : QStringLiteral("appServer");
}

inline QStringList noteTexts(const ChatSession &s)
{
    QStringList out;
    for (const NoteEntry *note : entriesOf<NoteEntry>(s))
        out.append(note->text());
    return out;
}

// A real session in a folder of the test's own, against the fake agent,
// with the owner callbacks counted.
class LiveSession : public ::testing::Test {
protected:
    ~LiveSession() override
    {
        if (session) {
            session->shutdown();
            session.reset();
        }
        BlockingWork::promptQueue()->waitForDone(quelvar::test::waitCeilingMs);
        drainBackgroundWork();
    }

    ChatSession &make(EngineKind kind, SandboxMode sandbox, const QString &folder = QString())
    {
        if (session) {
            session->shutdown();
            session.reset();
        }
        session = std::make_unique<ChatSession>(repositoryAt(folder.isEmpty() ? plain.path() : folder),
                                                QStringLiteral("vendor/model-1"), sandbox, WireAPI::providerDefault,
                                                ApprovalPolicy::onRequest, kind, std::nullopt);
        session->onPersist = [this] { ++persists; };
        session->onTurnFinished = [this](ChatSession &, bool failed) { finished.append(failed); };
        return *session;
    }

    void send(const QString &text) { session->send(text, {}, kRecoveryKey, FakeAgent::executable()); }
    bool waitStatus(SessionStatus status, int timeoutMs = waitCeilingMs)
    {
        return waitUntil([&] { return session->status() == status; }, timeoutMs);
    }
    // Advances the clock in steps of `step` until `total` has passed.
    static void advanceBy(ManualClock &clock, Clock::Duration total, Clock::Duration step)
    {
        for (Clock::Duration done{0}; done < total; done += step)
            clock.advance(step);
    }

    ScratchHome home;
    FakeAgent fake;
    QTemporaryDir plain; // not a Git repository
    std::unique_ptr<ChatSession> session;
    int persists = 0;
    QList<bool> finished;
};

} // namespace test
} // namespace quelvar
