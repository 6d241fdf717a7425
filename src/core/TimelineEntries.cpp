/*
 * Implements the parts of transcript entries that do more than store one value: constructors that
 * settle an entry's id, appends for streamed text, and reading back command output that was moved
 * to disk. Appends extend the text in place and emit the signals themselves instead of going
 * through assign(). For spilled output, fullOutput() asks spilledOutput(), which asks spilledLog()
 * for an accepted path; when either yields nothing, the text in memory is used.
 */
#include "core/TimelineEntries.h"

#include "core/Utf8File.h"

#include "core/Uuid.h"

#include <QFile>
#include <QFileInfo>

namespace quelvar {

namespace {

// Compares canonical paths, so symbolic links and ".." are resolved before the prefix test. Both
// paths must exist, because canonicalFilePath() is empty otherwise.
bool liesInside(const QString &path, const QString &folder)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty() || root.isEmpty())
        return false;
    // The slash makes the prefix end at a folder boundary: for root /a/out, /a/out/1.log matches
    // but /a/out2/1.log does not, and neither does /a/out itself.
    return canonical.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}


} // namespace

UserEntry::UserEntry(QString text)
    : TimelineEntryObject(uuidText(newUuid())), m_text(std::move(text))
{
}

void StreamingTextEntry::appendText(QStringView delta)
{
    if (delta.isEmpty())
        return;
    m_text.append(delta);
    // Same order as assign(): the field's own signal, then changed().
    emit textChanged();
    emit changed();
}

CommandEntry::CommandEntry(QString id, QString command, QString output, QString status)
    : TimelineEntryObject(std::move(id)),
      m_command(std::move(command)),
      m_output(std::move(output)),
      m_status(std::move(status))
{
}

void CommandEntry::appendOutput(QStringView delta)
{
    if (delta.isEmpty())
        return;
    m_output.append(delta);
    emit outputChanged();
    emit changed();
}

std::optional<QString> CommandEntry::spilledLog(const QString &outputsFolder) const
{
    if (!m_spilledOutputPath || m_spilledOutputPath->isEmpty())
        return std::nullopt;
    // Only spilled logs are read back: a path from elsewhere (a tampered
    // session file, say) never makes the application read another file.
    if (outputsFolder.isEmpty() || !liesInside(*m_spilledOutputPath, outputsFolder))
        return std::nullopt;
    const QFileInfo log(*m_spilledOutputPath);
    // A folder below outputsFolder passes the location check, so it is turned away here.
    if (!log.isFile() || log.size() == 0)
        return std::nullopt;
    return *m_spilledOutputPath;
}

std::optional<QString> CommandEntry::spilledOutput(const QString &outputsFolder) const
{
    const std::optional<QString> log = spilledLog(outputsFolder);
    if (!log)
        return std::nullopt;
    // No size limit is passed, so the whole log is loaded into memory.
    std::optional<QString> text = readUtf8File(*log);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

QString CommandEntry::fullOutput(const QString &outputsFolder) const
{
    return spilledOutput(outputsFolder).value_or(m_output);
}

FileChangeEntry::FileChangeEntry(QString id, QList<FileChange> changes, std::optional<QString> diff)
    : TimelineEntryObject(std::move(id)), m_changes(std::move(changes)), m_diff(std::move(diff))
{
}

NoteEntry::NoteEntry(QString text, QString systemImage)
    : TimelineEntryObject(uuidText(newUuid())), m_text(std::move(text)), m_systemImage(std::move(systemImage))
{
}

ApprovalEntry::ApprovalEntry(const ApprovalRequest &request)
    : TimelineEntryObject(request.key),
      m_kind(request.kind),
      m_title(request.title),
      m_detail(request.detail),
      m_reason(request.reason),
      m_systemImage(systemImageFor(request.kind))
{
}

QString ApprovalEntry::systemImageFor(ApprovalRequest::Kind kind)
{
    switch (kind) {
    case ApprovalRequest::Kind::command:
        return QStringLiteral("terminal");
    case ApprovalRequest::Kind::fileChange:
        return QStringLiteral("pencil.and.outline");
    case ApprovalRequest::Kind::permission:
        return QStringLiteral("lock.shield");
    }
    return QStringLiteral("lock.shield");
}

} // namespace quelvar
