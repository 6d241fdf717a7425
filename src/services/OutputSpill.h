#pragma once

#include <QString>
#include <QStringView>
#include <QUuid>

#include <cstdint>

namespace quelvar {

class CommandEntry;

// Moves very long command output out of a command entry into a log file in
// the support folder's "outputs" folder, and leaves only the output's tail
// in the entry with the file's path and the number of bytes taken out:
//
//   outputs/<session UUID>/<entry id, "/" as "_">.log
//
// The file holds the whole output as it was when the spill started, in UTF-8.
// Disk work runs one job at a time on the spill's own worker thread; the
// decision and the entry's fields belong to the GUI thread.
class OutputSpill {
public:
    OutputSpill() = delete;

    // Only output of more UTF-8 bytes than this is spilled.
    static constexpr std::int64_t thresholdBytes = 262144;
    // The kept tail lies within the last this many user-perceived characters.
    static constexpr int tailWindowCharacters = 65536;

    // GUI thread. Starts a spill of `entry` when it was never spilled, its
    // output is over the threshold, no spill of it is under way and the tail
    // is shorter than the output. Returns at once; when the file is written
    // and the entry still holds the same output, the entry's output becomes
    // the tail and its spilledBytes and spilledOutputPath are set.
    static void spillIfNeeded(CommandEntry *entry, const QUuid &sessionID);

    // GUI thread. `entry`, a copy in session `sessionID` of a spilled entry
    // of another session (a fork's), gets a log file of its own: a second
    // name of the log it names (a copy where the file system has no hard
    // links) is made in this session's folder, after every spill and removal
    // queued before, and once it is there the entry names it. So the whole
    // output outlives the other session and its folder. Nothing happens for
    // an entry that names its own log, or no log inside the outputs folder.
    static void adoptSpilledOutput(CommandEntry *entry, const QUuid &sessionID);

    // Queues the removal of the session's folder of spilled output, after
    // every spill queued before. A missing folder is no error.
    static void deleteOutputs(const QUuid &sessionID);

    // The folder of all spilled output, and of one session's.
    static QString outputsDir();
    static QString sessionFolder(const QUuid &sessionID);
    // The log file of one entry. This, not a path read from a session file,
    // is where spilled output is read and written.
    static QString logFilePath(const QUuid &sessionID, const QString &entryID);

    // The part of `output` a spill keeps: it begins just after the first line
    // feed (a carriage return + line feed pair does not count) within the
    // last tailWindowCharacters characters, else at the window's start.
    static QString tail(QStringView output);

    // The number of UTF-8 bytes of `text`.
    static std::int64_t utf8Length(QStringView text);

    // Blocks until every queued spill and removal has run (tests; the
    // result still reaches the entry through the GUI thread's event loop).
    static void waitUntilIdle();
    // Whether a spill of this entry is under way (GUI thread).
    static bool isPending(const QUuid &sessionID, const QString &entryID);
};

} // namespace quelvar
