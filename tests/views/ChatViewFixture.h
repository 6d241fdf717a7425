#pragma once

#include "ShellFixture.h"

#include "state/ChatSession.h"
#include "views/chat/ChatView.h"
#include "views/transcript/ConversationView.h"

#include <QApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

namespace quelvar::test {

using Flag = ChatView::Flag;

inline const QList<Flag> allFlags{Flag::showModelPicker, Flag::showContextDetail, Flag::showChanges,
                           Flag::showActivity,    Flag::showTerminal,      Flag::showDiff,
                           Flag::showRename,      Flag::showSide,          Flag::showArena,
                           Flag::showShipCenter,  Flag::showTranscriptSelection};

// A chat screen in a main window of its own, over a session of the
// application model on a scratch repository.
class ChatScreenFixture : public ShellFixture {
protected:
    ChatScreenFixture()
    {
        repo = addFolder(QStringLiteral("demo"));
        session = app->createSession(repo, false, true);
        // The session's first Git reads end before a test changes the
        // environment (a fake agent's scenario).
        drainBackgroundWork();
    }
    ~ChatScreenFixture() override
    {
        window.reset();
        drainBackgroundWork();
    }

    ChatView &show(const std::shared_ptr<ChatSession> &shown)
    {
        window = std::make_unique<QMainWindow>();
        window->setWindowTitle(QStringLiteral("Quelvar"));
        view = new ChatView(shown, *app, window.get());
        window->setCentralWidget(view);
        window->resize(1000, 760);
        window->show();
        QApplication::setActiveWindow(window.get());
        test::waitUntil([&] { return window->isActiveWindow(); }, 2000);
        QCoreApplication::processEvents();
        return *view;
    }
    ChatView &show() { return show(session); }

    // Gives the transcript column the focus, as a click on its background does.
    void focusTranscript()
    {
        // A closed sheet gives the activation back, as a window manager does.
        QApplication::setActiveWindow(window.get());
        view->conversation()->setFocus(Qt::MouseFocusReason);
        QCoreApplication::processEvents();
    }
    // Sends a key to whatever has the focus in the window.
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QTest::keyClick(target, k, modifiers);
        QCoreApplication::processEvents();
    }
    // The composer's text field.
    QPlainTextEdit *composer()
    {
        return view->composer()->findChild<QPlainTextEdit *>(QStringLiteral("composer.input"));
    }
    // Sends `text` as the user's prompt to the fake agent.
    void sendToAgent(const QString &text)
    {
        session->send(text, {}, QString::fromLatin1(testKey), FakeAgent::executable());
    }
    // The prompts the fake agent's exec runs read, in order.
    QStringList promptsReceived() const
    {
        QStringList prompts;
        for (const FakeAgentRun &run : fake.runs())
            if (run.stdinText)
                prompts << run.stdinText->trimmed();
        return prompts;
    }

    Repository repo;
    std::shared_ptr<ChatSession> session;
    std::unique_ptr<QMainWindow> window;
    ChatView *view = nullptr;
};


} // namespace quelvar::test
