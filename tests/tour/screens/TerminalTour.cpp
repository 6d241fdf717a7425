#include "Tour.h"

#include "support/LiveTerminal.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"
#include "views/terminal/TerminalPanel.h"
#include "views/terminal/TerminalView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

constexpr int tourWidth = 900;
constexpr int tourHeight = 560;

// A bash prompt in colour, without the machine's own name.
const QString prompt = QStringLiteral(R"(PS1='\[\e[1;32m\]dev@quelvar\[\e[0m\]:\[\e[1;34m\]\W\[\e[0m\]\$ ')");

// A folder of the repository with a few kinds of file for `ls --color`.
QString fixtureFolder(TourContext &c)
{
    QDir dir(c.repositoryPath(QStringLiteral("quelvar")));
    dir.mkpath(QStringLiteral("quelvar/src"));
    dir.cd(QStringLiteral("quelvar"));
    dir.mkpath(QStringLiteral("docs"));
    for (const char *name : {"README.md", "notes.txt", "CMakeLists.txt", "archive.tar.gz"}) {
        QFile f(dir.filePath(QLatin1String(name)));
        f.open(QIODevice::WriteOnly);
        f.write("# Quelvar\n\nRuns the agent against local repositories.\n");
    }
    QFile script(dir.filePath(QStringLiteral("build.sh")));
    script.open(QIODevice::WriteOnly);
    script.write("#!/bin/sh\n");
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    QFile::link(QStringLiteral("docs"), dir.filePath(QStringLiteral("manual")));
    return dir.path();
}

// One command line for the shell and what shows that it has run.
struct Step {
    QString line;
    std::function<bool(const TerminalEmulator &)> done;
};

bool promptShown(const TerminalEmulator &s)
{
    return s.lineText(s.cursor().y()).startsWith(QStringLiteral("dev@quelvar"));
}

bool lineShown(const TerminalEmulator &s, const QString &text)
{
    return test::screenLine(s, text) >= 0;
}

// The panel at the bottom of a window, under the place of the transcript,
// after its shell has run `steps` one by one.
QWidget *terminalUnderChat(TourContext &c, const QList<Step> &steps)
{
    const QString folder = fixtureFolder(c);
    // The login shell starts in a home of its own, so the machine's own
    // start-up files neither change the picture nor hold the shell up.
    const test::ScopedEnv home("HOME", QFile::encodeName(folder));
    auto *window = new QWidget;
    window->setAutoFillBackground(true);
    window->setBackgroundRole(QPalette::Window);
    auto *column = new QVBoxLayout(window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);
    auto *panel = new TerminalPanel(folder, [] {}, window);
    panel->setPanelHeight(420);
    column->addWidget(panel);
    window->resize(tourWidth, tourHeight);
    window->show();
    QApplication::processEvents();
    Terminal &terminal = panel->view()->terminal();
    test::waitUntil([&] { return !terminal.screen().lineText(terminal.screen().cursor().y()).isEmpty(); },
        quelvar::test::waitCeilingMs);
    for (const Step &step : steps) {
        terminal.type(step.line);
        terminal.key(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        test::waitUntil([&] { return step.done(terminal.screen()); }, quelvar::test::waitCeilingMs);
    }
    // The view has taken the last output into its next paint (its scroll
    // bar too).
    test::waitUntil([&] { return !panel->view()->repaintPending(); }, quelvar::test::waitCeilingMs);
    panel->view()->setFocus();
    return window;
}

const Step setUp{QStringLiteral("export HOME=$PWD HISTFILE=/dev/null; ") + prompt + QStringLiteral("; clear"), promptShown};

} // namespace

QUELVAR_TOUR_SCREEN("terminal", "panel-colours", tourWidth, tourHeight, [](TourContext &c) -> QWidget * {
    return terminalUnderChat(
        c, {setUp,
            {QStringLiteral("ls --color=always -F"), [](const TerminalEmulator &s) { return test::lineContaining(s, QStringLiteral("build.sh*")) >= 0 && promptShown(s); }},
            {QStringLiteral(R"(for i in $(seq 16 231); do printf '\e[48;5;%sm  ' $i; [ $(( (i - 15) % 36 )) = 0 ] && printf '\e[0m\n'; done; printf '\e[0m%s\n' "256 colours")"),
             [](const TerminalEmulator &s) { return lineShown(s, QStringLiteral("256 colours")) && promptShown(s); }}});
});

QUELVAR_TOUR_SCREEN("terminal", "panel-vi", tourWidth, tourHeight, [](TourContext &c) -> QWidget * {
    return terminalUnderChat(c, {setUp, {QStringLiteral("vi -u NONE README.md"), [](const TerminalEmulator &s) {
                                             return s.alternateScreen() && test::lineContaining(s, QStringLiteral("README.md")) >= 0;
                                         }}});
});

QUELVAR_TOUR_SCREEN("terminal", "panel-ended", tourWidth, tourHeight, [](TourContext &c) -> QWidget * {
    return terminalUnderChat(c, {setUp, {QStringLiteral("ls; exit 3"), [](const TerminalEmulator &s) {
                                             return test::lineContaining(s, QStringLiteral("exit 3")) >= 0 && !promptShown(s);
                                         }}});
});
