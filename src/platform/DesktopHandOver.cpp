#include "platform/DesktopHandOver.h"

#include "platform/ChildEnvironment.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

namespace quelvar::DesktopHandOver {

bool startDetached(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(ChildEnvironment::processEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached();
}

bool openUrl(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return QDesktopServices::openUrl(url);
    return startDetached(opener, {url.toString(QUrl::FullyEncoded)});
}

} // namespace quelvar::DesktopHandOver
