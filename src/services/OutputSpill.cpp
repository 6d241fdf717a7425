#include "services/OutputSpill.h"

#include "core/TimelineEntries.h"
#include "core/Uuid.h"
#include "protocol/Text.h"
#include "services/Diagnostics.h"
#include "services/SessionStoreFiles.h"
#include "services/SupportFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <set>

namespace quelvar {

namespace {

SerialQueue &spillQueue()
{
    static SerialQueue queue(QLatin1String(Diagnostics::appIdentifier) + QLatin1String(".outputspill"));
    return queue;
}

// Keys "<session UUID>:<entry id>" of the spills under way. GUI thread only.
std::set<QString> &pendingEntries()
{
    static std::set<QString> keys;
    return keys;
}

QString spillKey(const QUuid &sessionID, const QString &entryID)
{
    return uuidText(sessionID) + QLatin1Char(':') + entryID;
}

bool isAscii(QChar c)
{
    return c.unicode() < 0x80;
}

// A position at or before `from` where a grapheme boundary certainly lies:
// between two ASCII characters other than a carriage return + line feed
// pair. 0 when there is none.
qsizetype certainBoundaryAtOrBefore(QStringView s, qsizetype from)
{
    for (qsizetype p = from; p > 0; --p) {
        const QChar a = s[p - 1];
        const QChar b = s[p];
        if (isAscii(a) && isAscii(b) && !(a == u'\r' && b == u'\n'))
            return p;
    }
    return 0;
}

// The UTF-16 offset where the last `n` grapheme clusters of `s` begin (0 when
// it has fewer). Only a suffix is analysed when a certain boundary allows it,
// so a huge output costs about as much as its tail.
qsizetype startOfLastGraphemes(QStringView s, int n)
{
    qsizetype span = static_cast<qsizetype>(n) * 4;
    while (true) {
        const qsizetype origin = s.size() > span ? certainBoundaryAtOrBefore(s, s.size() - span) : 0;
        const QStringView part = s.sliced(origin);
        const std::vector<int> b = text::graphemeBoundaries(part);
        const qsizetype clusters = static_cast<qsizetype>(b.size()) - 1;
        if (clusters >= n)
            return origin + b[static_cast<size_t>(clusters - n)];
        if (origin == 0)
            return 0;
        span *= 4;
    }
}

} // namespace

std::int64_t OutputSpill::utf8Length(QStringView text)
{
    std::int64_t bytes = 0;
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
        } else if (QChar::isSurrogate(c)) {
            bytes += 1; // the encoder writes a lone surrogate as "?"
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

QString OutputSpill::tail(QStringView output)
{
    const qsizetype windowStart = startOfLastGraphemes(output, tailWindowCharacters);
    // A line feed is always a cluster of its own, except after a carriage
    // return, where the pair makes one cluster that is not a line feed.
    for (qsizetype i = windowStart; i < output.size(); ++i) {
        if (output[i] == u'\n' && !(i > 0 && output[i - 1] == u'\r'))
            return output.sliced(i + 1).toString();
    }
    return output.sliced(windowStart).toString();
}

QString OutputSpill::outputsDir()
{
    return SupportFolder::location() + QLatin1String("/outputs");
}

QString OutputSpill::sessionFolder(const QUuid &sessionID)
{
    return outputsDir() + QLatin1Char('/') + uuidText(sessionID);
}

QString OutputSpill::logFilePath(const QUuid &sessionID, const QString &entryID)
{
    QString name = entryID;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.replace(QChar(u'\0'), QLatin1Char('_'));
    return sessionFolder(sessionID) + QLatin1Char('/') + name + QLatin1String(".log");
}

bool OutputSpill::isPending(const QUuid &sessionID, const QString &entryID)
{
    return pendingEntries().count(spillKey(sessionID, entryID)) > 0;
}

void OutputSpill::spillIfNeeded(CommandEntry *entry, const QUuid &sessionID)
{
    if (!entry || entry->spilledBytes() != 0)
        return;
    const QString output = entry->output();
    // Every UTF-16 unit takes one to three bytes, so the exact count is needed
    // only between those bounds.
    if (output.size() * 3 <= thresholdBytes)
        return;
    const std::int64_t outputBytes = output.size() > thresholdBytes ? -1 : utf8Length(output);
    if (outputBytes >= 0 && outputBytes <= thresholdBytes)
        return;

    const QString key = spillKey(sessionID, entry->id());
    if (!pendingEntries().insert(key).second)
        return;
    const QString kept = tail(output);
    if (kept.size() >= output.size()) {
        pendingEntries().erase(key);
        return;
    }

    const QString path = logFilePath(sessionID, entry->id());
    QPointer<CommandEntry> weak(entry);
    spillQueue().async([path, output, kept, key, weak] {
        // The whole output is here: the lines it moves out are counted now,
        // so the row can say how many the whole output has.
        const std::int64_t movedLines = QStringView(output).first(output.size() - kept.size()).count(u'\n');
        const QString folder = QFileInfo(path).absolutePath();
        bool ok = !SupportFolder::subfolder(QStringLiteral("outputs")).isEmpty() && QDir().mkpath(folder);
        if (ok) {
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            ok = DurableFile::write(path, output.toUtf8());
        }
        if (!ok)
            Diagnostics::record(QStringLiteral("failed to spill command output"));
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [ok, path, output, kept, key, weak, movedLines] {
                pendingEntries().erase(key);
                CommandEntry *e = weak.data();
                if (!ok || !e || e->spilledBytes() != 0 || e->output() != output)
                    return;
                e->setOutput(kept);
                e->setSpilledBytes(utf8Length(output) - utf8Length(kept));
                e->setSpilledLines(movedLines);
                e->setSpilledOutputPath(path);
            },
            Qt::QueuedConnection);
    });
}

void OutputSpill::adoptSpilledOutput(CommandEntry *entry, const QUuid &sessionID)
{
    if (!entry)
        return;
    const QString own = logFilePath(sessionID, entry->id());
    const std::optional<QString> named = entry->spilledOutputPath();
    if (!named || named->isEmpty() || *named == own)
        return;
    // A log that is already gone stays gone: the entry keeps naming it, and
    // "Copy full output" says so.
    const std::optional<QString> from = entry->spilledLog(outputsDir());
    if (!from)
        return;
    QPointer<CommandEntry> weak(entry);
    spillQueue().async([from = *from, own, named = *named, weak] {
        const QString folder = QFileInfo(own).absolutePath();
        bool ok = !SupportFolder::subfolder(QStringLiteral("outputs")).isEmpty() && QDir().mkpath(folder);
        if (ok) {
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            // The spill replaces a log by renaming a new file over it, never
            // writes into one: two names of one file stay each other's copy.
            ok = DurableFile::linkReplacing(from, own);
            if (!ok) {
                const QString part = own + QStringLiteral(".part");
                DurableFile::remove(part);
                ok = QFile::copy(from, part) && DurableFile::rename(part, own);
                if (!ok)
                    DurableFile::remove(part);
            }
        }
        if (!ok)
            Diagnostics::record(QStringLiteral("failed to copy spilled command output"));
        QCoreApplication *app = QCoreApplication::instance();
        if (!ok || !app)
            return;
        QMetaObject::invokeMethod(
            app,
            [own, named, weak] {
                if (CommandEntry *e = weak.data(); e && e->spilledOutputPath() == named)
                    e->setSpilledOutputPath(own);
            },
            Qt::QueuedConnection);
    });
}

void OutputSpill::deleteOutputs(const QUuid &sessionID)
{
    const QString folder = sessionFolder(sessionID);
    spillQueue().async([folder] {
        // A link in place of the folder is removed itself, never followed.
        if (QFileInfo(folder).isSymLink())
            DurableFile::remove(folder);
        else
            QDir(folder).removeRecursively();
    });
}

void OutputSpill::waitUntilIdle()
{
    spillQueue().waitUntilIdle();
}

} // namespace quelvar
