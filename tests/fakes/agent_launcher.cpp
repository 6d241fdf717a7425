// Stands in for the application in tests of what happens to the processes it
// started when it ends: starts the process watcher as the application does
// (unless --unguarded is given), then either the program given on the
// command line the way the agent engines do, or (with --terminal FOLDER) a
// terminal shell in FOLDER whose input is this program's standard input.
// Prints "guard <pid>" (0 when unguarded) and "agent <pid>" or
// "terminal <pid>", then runs until it is killed, or quits as the
// application does on SIGTERM.
//
// --own-session first puts it in a session (and process group) of its own,
// so a test can kill that whole group and nothing else. --unreadable PID PATH
// makes the scans for marked processes read PATH (a FIFO nobody writes) for
// the environment of process PID, as if PID were stuck with its memory
// locked. --guard-killed kills the watcher (and waits for it) before the
// agent starts, as something of the user's might. An agent's launcher takes
// commands on its standard input: "stop" stops the agent as the engines do,
// "kill-group" sends SIGKILL to the launcher's own process group, "run
// PROGRAM [ARG...]" runs a command line through the process runner and
// prints "ran <status>" when it is done.

#include "platform/ChildProcessGuard.h"
#include "platform/MarkedStop.h"
#include "platform/TerminationSignals.h"
#include "platform/terminal/PseudoTerminal.h"
#include "platform/terminal/TerminalLaunch.h"
#include "services/ProcessLifecycle.h"
#include "services/Shell.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    bool guarded = true;
    bool guardKilled = false;
    int first = 1;
    for (; first < argc; ++first) {
        if (std::strcmp(argv[first], "--unguarded") == 0)
            guarded = false;
        else if (std::strcmp(argv[first], "--guard-killed") == 0)
            guardKilled = true;
        else if (std::strcmp(argv[first], "--own-session") == 0)
            ::setsid();
        else if (std::strcmp(argv[first], "--unreadable") == 0 && first + 2 < argc) {
            quelvar::childprocess::setEnvironmentSourceForTesting(std::atoi(argv[first + 1]), argv[first + 2]);
            first += 2;
        } else
            break;
    }
    if (guarded)
        quelvar::ChildProcessGuard::start(quelvar::ProcessLifecycle::defaultGrace);
    if (guardKilled && quelvar::ChildProcessGuard::watcherPid() > 0) {
        ::kill(quelvar::ChildProcessGuard::watcherPid(), SIGKILL);
        ::waitpid(quelvar::ChildProcessGuard::watcherPid(), nullptr, 0);
    }
    QCoreApplication app(argc, argv);
    quelvar::TerminationSignals signals_;
    QObject::connect(&signals_, &quelvar::TerminationSignals::terminationRequested, &app, &QCoreApplication::quit);
    QStringList args = app.arguments().mid(first);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: agent-launcher [--unguarded] [--guard-killed] [--own-session] [--unreadable PID PATH] "
                             "PROGRAM [ARG...] | "
                             "--terminal FOLDER\n");
        return 2;
    }
    std::printf("guard %lld\n", static_cast<long long>(quelvar::ChildProcessGuard::watcherPid()));

    std::unique_ptr<quelvar::PseudoTerminal> terminal;
    QProcess agent;
    if (args.first() == QLatin1String("--terminal") && args.size() == 2) {
        terminal = std::make_unique<quelvar::PseudoTerminal>();
        if (!terminal->start(quelvar::TerminalLaunch::make(args.at(1)), {})) {
            std::fprintf(stderr, "agent-launcher: %s\n", qPrintable(terminal->errorString()));
            return 1;
        }
        auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
        QObject::connect(input, &QSocketNotifier::activated, &app, [&terminal, input] {
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                input->setEnabled(false);
            else
                terminal->write(QByteArray(buffer, n));
        });
        std::printf("terminal %lld\n", static_cast<long long>(terminal->pid()));
    } else {
        quelvar::ProcessLifecycle::prepare(agent);
        agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        agent.start(args.takeFirst(), args);
        if (!agent.waitForStarted(10000)) {
            std::fprintf(stderr, "agent-launcher: %s\n", qPrintable(agent.errorString()));
            return 1;
        }
        std::printf("agent %lld\n", static_cast<long long>(agent.processId()));
        auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
        QObject::connect(input, &QSocketNotifier::activated, &app, [&agent, input] {
            char buffer[1024];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                input->setEnabled(false);
                return;
            }
            const QByteArray command = QByteArray(buffer, n).trimmed();
            if (command == "stop") {
                quelvar::ProcessLifecycle::stop(&agent);
            } else if (command == "kill-group") {
                ::kill(0, SIGKILL);
            } else if (command.startsWith("run ")) {
                QStringList words = QString::fromLocal8Bit(command.mid(4)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
                const QString program = words.takeFirst();
                std::thread([program, words] {
                    const auto result = quelvar::Shell::runBlocking(program, words);
                    std::printf("ran %d\n", result.status);
                    std::fflush(stdout);
                }).detach();
            }
        });
    }
    std::fflush(stdout);
    const int code = app.exec();
    terminal.reset(); // as the windows go before the application object
    return code;
}
