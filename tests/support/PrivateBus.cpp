/*
 * Runs a dbus-daemon for one test and opens connections to the address it prints. connect() notes
 * each name, so that the destructor can close those connections before it stops the daemon.
 */
#include "support/PrivateBus.h"
#include "support/Wait.h"

#include <QStandardPaths>

namespace quelvar::test {

PrivateBus::PrivateBus()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        return;
    m_daemon.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                            QStringLiteral("--print-address=1"), QStringLiteral("--nopidfile")});
    if (!m_daemon.waitForStarted(quelvar::test::waitCeilingMs))
        return;
    // Output may come in pieces, so reading goes on until the line ends, the daemon exits or a
    // wait brings nothing.
    while (m_daemon.state() == QProcess::Running && !m_output.contains('\n')
        && m_daemon.waitForReadyRead(quelvar::test::waitCeilingMs))
        m_output += m_daemon.readAllStandardOutput();
    address = QString::fromUtf8(m_output).trimmed();
}

PrivateBus::~PrivateBus()
{
    for (const QString &name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    m_daemon.terminate();
    m_daemon.waitForFinished(quelvar::test::waitCeilingMs);
}

QDBusConnection PrivateBus::connect(const QString &name)
{
    m_connections.append(name);
    return QDBusConnection::connectToBus(address, name);
}

} // namespace quelvar::test
