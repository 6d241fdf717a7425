/*
 * Starts an Xvfb server for a test and learns its display name from what it prints. The
 * constructor blocks until that is settled and fills either `display` or `reason`, so check
 * running() before using `display`; the destructor stops the server.
 */
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <string>

#include "support/Wait.h"

namespace quelvar::test {

// A display server of the test's own (Xvfb), with no window manager. When it
// cannot start, `reason` says why.
class OwnXServer {
public:
    OwnXServer()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) {
            reason = "Xvfb is not installed";
            return;
        }
        // With -displayfd 1 the server picks a free display number itself and writes it to
        // standard output.
        m_process.start(QStringLiteral("Xvfb"),
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp") });
        QByteArray number;
        waitUntil([&] {
            m_process.waitForReadyRead(100);
            number += m_process.readAllStandardOutput();
            // The newline marks the number as whole, since a read may bring part of it: "1" and
            // then "2\n" give ":12".
            return number.contains('\n') || m_process.state() == QProcess::NotRunning;
        });
        if (!number.contains('\n')) {
            reason = "Xvfb could not start: " + m_process.readAllStandardError().toStdString();
            return;
        }
        display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }
    ~OwnXServer()
    {
        m_process.terminate();
        m_process.waitForFinished(waitCeilingMs);
    }
    OwnXServer(const OwnXServer &) = delete;
    OwnXServer &operator=(const OwnXServer &) = delete;

    bool running() const { return reason.empty(); }

    QString display;
    std::string reason;

private:
    QProcess m_process;
};

} // namespace quelvar::test
