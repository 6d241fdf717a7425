// Stands in for the application in tests of what happens to an agent when
// the application dies: starts the program given on the command line the way
// the agent engines do, prints its process id and waits until it is killed.

#include "services/ProcessLifecycle.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: agent-launcher PROGRAM [ARG...]\n");
        return 2;
    }
    QProcess agent;
    quelvar::ProcessLifecycle::prepare(agent);
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    agent.start(args.takeFirst(), args);
    if (!agent.waitForStarted(10000)) {
        std::fprintf(stderr, "agent-launcher: %s\n", qPrintable(agent.errorString()));
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(agent.processId()));
    std::fflush(stdout);
    return app.exec();
}
