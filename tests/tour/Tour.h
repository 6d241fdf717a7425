#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace quelvar {
class AppModel;
class ChatSession;
class AppUpdater;
class CompanionService;
class ManualClock;
class ManualUpdater;
} // namespace quelvar

namespace quelvar::tour {

// The fixture state one screen is built from: a scratch home, an application
// model with in-memory ports on the main route, an update controller over a
// scripted updater, registered Git repositories, and a manual clock at a
// fixed date. A fresh context is made for every picture.
class TourContext {
public:
    TourContext();
    ~TourContext();
    TourContext(const TourContext &) = delete;
    TourContext &operator=(const TourContext &) = delete;

    AppModel &app();
    AppUpdater &updater();
    // The scripted updater behind `updater()`: emit its signals to put the
    // controller in a state.
    ManualUpdater &updateSource();
    ManualClock &clock();
    // A real Git repository, registered with the application model, named
    // `name` ("quelvar" and "website" are made up front).
    QString repositoryPath(const QString &name);

    // Ready-made sessions in the usual states, each a real session of the
    // application model on the "quelvar" repository, fed by the fake agent.
    // Made on first use; the latest made is listed first and selected.
    enum class SessionKind {
        replied,       // a finished turn: reasoning, a command, a file change and a reply
        working,       // a turn in progress: a command running, a reply streaming
        needsApproval, // the agent waits for approval of a command
        failed,        // the turn failed with an error
    };
    std::shared_ptr<ChatSession> session(SessionKind kind);

    // Makes the application model anew with the companion service `make`
    // gives (the repositories made so far registered again); call it before
    // anything else reads the model.
    AppModel &remakeAppWithCompanion(std::function<std::unique_ptr<CompanionService>(AppModel &)> make);

    // Runs the event loop (moving the manual clock on a little each time)
    // until `done()` holds; false after the shared wait ceiling.
    bool waitFor(const std::function<bool()> &done);

    // Runs the event loop until background work the screen started has
    // settled.
    void settle();

private:
    struct State;
    std::unique_ptr<State> d;
};

struct Screen {
    QString area;   // "kit", "shell", "settings", ...
    QString name;   // "main-window"
    QSize size;     // the size the screen is shown at
    // Builds the screen as a top-level widget (the tour owns and deletes it).
    std::function<QWidget *(TourContext &)> build;
};

int registerScreen(Screen screen);
const std::vector<Screen> &screens();

// A top-level page on the window canvas holding `content`, inset by
// `margin`: for components and panels shown outside their window.
QWidget *page(QWidget *content, int margin = 24);

} // namespace quelvar::tour

#define QUELVAR_TOUR_CONCAT_(a, b) a##b
#define QUELVAR_TOUR_CONCAT(a, b) QUELVAR_TOUR_CONCAT_(a, b)

// Registers a screen from its own file in tests/tour/:
//   QUELVAR_TOUR_SCREEN("shell", "main-window", 1200, 780, [](TourContext &c) { ... });
#define QUELVAR_TOUR_SCREEN(area, name, width, height, ...)                                                        \
    static const int QUELVAR_TOUR_CONCAT(quelvarTourScreen_, __LINE__) =                                         \
        ::quelvar::tour::registerScreen({QStringLiteral(area), QStringLiteral(name), QSize(width, height),         \
                                         __VA_ARGS__})
