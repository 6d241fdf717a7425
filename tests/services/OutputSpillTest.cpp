/*
 * Tests how large command output is moved to a log file while the entry keeps a short tail. A call
 * to spillIfNeeded() decides at once whether a job is needed; the job writes the file in the
 * background, and the entry is updated afterwards on the GUI thread. Tests therefore call settle()
 * before looking at an entry or the disk. Jobs are tracked by session and entry id together. The
 * tail rules and the byte count are also tested by themselves, without jobs.
 */
#include "services/OutputSpill.h"

#include "core/TimelineEntries.h"
#include "core/Uuid.h"
#include "protocol/Text.h"
#include "services/Diagnostics.h"
#include "services/SessionStoreFiles.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace quelvar;

namespace {

// `count` lines of "line NNNNNN\n" (12 bytes each).
QString lines(int count)
{
    QString out;
    // Twelve bytes a line holds while the number fits six digits. The tests rely on it: 25,000
    // lines are exactly 300,000 bytes.
    out.reserve(count * 12);
    for (int i = 0; i < count; ++i)
        out += QStringLiteral("line %1\n").arg(i, 6, 10, QLatin1Char('0'));
    return out;
}

// ASCII text of exactly `bytes` bytes made of short lines.
QString asciiOfLength(int bytes)
{
    // Whole lines first, then filler without a line feed. For 262,145 bytes that is 21,845 lines
    // (262,140 bytes) and five "z".
    QString out = lines(bytes / 12);
    out += QString(bytes - out.size(), QLatin1Char('z'));
    return out;
}

class OutputSpillTest : public ::testing::Test {
protected:
    void SetUp() override { Diagnostics::clearEntries(); }

    std::unique_ptr<CommandEntry> entry(const QString &output, const QString &id = QStringLiteral("call-1"))
    {
        return std::make_unique<CommandEntry>(id, QStringLiteral("cat big.log"), output, QStringLiteral("completed"));
    }

    // Runs the spill queue and the GUI thread until the entry's spill is over.
    void settle(const QString &entryID = QStringLiteral("call-1"))
    {
        OutputSpill::waitUntilIdle();
        // An idle queue is not enough, because the entry is updated on the GUI thread after the
        // job. The pending key goes away even when the job fails or the entry is gone, so this
        // wait ends in those cases too.
        ASSERT_TRUE(test::waitUntil([&] { return !OutputSpill::isPending(session, entryID); }));
        QCoreApplication::processEvents();
    }

    static int recorded(const QString &line)
    {
        int n = 0;
        for (const QString &entry : Diagnostics::entries())
            n += entry.endsWith(QLatin1Char(' ') + line) ? 1 : 0;
        return n;
    }

    test::ScratchHome home;
    // A new id for each test keeps pending keys and folders apart, although most tests use the
    // same entry id.
    const QUuid session = newUuid();
};

} // namespace

TEST_F(OutputSpillTest, SpillsOnlyAboveTheThreshold)
{
    const struct {
        // The limit itself, 262,144 bytes, still stays in memory; one byte more spills.
        int bytes;
        bool spilled;
    } cases[] = {{262144, false}, {262145, true}, {300000, true}};
    for (const auto &c : cases) {
        const QString output = asciiOfLength(c.bytes);
        ASSERT_EQ(OutputSpill::utf8Length(output), c.bytes);
        auto e = entry(output);
        OutputSpill::spillIfNeeded(e.get(), session);
        settle();
        const QString path = OutputSpill::logFilePath(session, QStringLiteral("call-1"));
        EXPECT_EQ(e->spilledBytes() != 0, c.spilled) << c.bytes;
        if (!c.spilled) {
            EXPECT_EQ(e->output(), output);
            EXPECT_FALSE(e->spilledOutputPath());
            EXPECT_FALSE(QFileInfo::exists(path));
            continue;
        }
        // The file holds everything; the entry keeps whole lines of the tail.
        EXPECT_EQ(DurableFile::read(path), output.toUtf8()) << c.bytes;
        EXPECT_EQ(e->spilledOutputPath(), path);
        EXPECT_TRUE(output.endsWith(e->output()));
        // The character just before the kept text is a line feed, so the tail starts at a line
        // start.
        EXPECT_TRUE(output.at(output.size() - e->output().size() - 1) == u'\n');
        EXPECT_LE(e->output().size(), OutputSpill::tailWindowCharacters);
        // Counts the bytes no longer in the entry, not the size of the file. For 262,145 bytes the
        // window opens at offset 196,609, one character into a line; the tail starts at the next
        // line, 196,620, which is also the count.
        EXPECT_EQ(e->spilledBytes(), c.bytes - OutputSpill::utf8Length(e->output()));
        // The cases share a session and an entry id, so the folder must go or a later case could
        // find an old log.
        QDir(OutputSpill::sessionFolder(session)).removeRecursively();
    }
}

TEST_F(OutputSpillTest, TailRules)
{
    const QString longLine = QString(300000, QLatin1Char('a'));
    const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467"); // one character, 18 bytes
    QString crlf;
    for (int i = 0; i < 30000; ++i)
        crlf += QStringLiteral("row %1\r\n").arg(i, 5, 10, QLatin1Char('0'));
    // Rows are 11 units long and 105 is no multiple of 11, so the cut falls inside a row: after
    // "row 2", before "9990". The added line feed thus follows a digit and not a CR, which makes
    // it a bare one.
    const QString crlfWithBareLF = crlf.left(crlf.size() - 105) + QStringLiteral("\nend") + crlf.right(105);

    const struct {
        const char *name;
        QString output;
        QString expectedTail;
    } cases[] = {
        {"no line feed: the last 65,536 characters", longLine, longLine.right(65536)},
        {"only line feed is the last character: empty", longLine + QStringLiteral("\n"), QString()},
        {"short lines: from a line start", lines(25000), lines(25000).right(65532)},
        {"CR LF pairs are not line feeds", crlf, text::graphemeSuffix(crlf, 65536)},
        {"a bare line feed among CR LF", crlfWithBareLF, QStringLiteral("end") + crlf.right(105)},
        {"multi-byte characters count once", QStringLiteral("x\n") + family.repeated(70000),
         family.repeated(65536)},
    };
    // For lines(25000), the window of 65,536 opens 4 characters before a line start, which leaves
    // 65,532. In the last case "x" and its line feed lie outside the window, so all 65,536 emoji
    // are kept although they take 524,288 UTF-16 units.
    for (const auto &c : cases)
        EXPECT_EQ(OutputSpill::tail(c.output), c.expectedTail) << c.name;
}

TEST_F(OutputSpillTest, TailMatchesAWholeStringAnalysisOnMixedText)
{
    // Clusters whose boundaries depend on context: flags (regional indicator
    // pairs), combining accents, joined emoji, CR LF.
    const QString pieces[] = {QStringLiteral("ab"), QStringLiteral("\U0001F1FA\U0001F1F8"), QStringLiteral("e\u0301"),
                              QStringLiteral("\U0001F469\u200D\U0001F4BB"), QStringLiteral("\r\n"),
                              QStringLiteral("\U0001F1EB"), QStringLiteral(" "), QStringLiteral("\u0915\u094D\u0937")};
    // A fixed seed gives the same texts on every run, so a failure can be repeated. The lone
    // regional indicator among the pieces shifts how the flags after it pair up, so a boundary
    // depends on the whole run before it.
    QRandomGenerator rng(42);
    for (int round = 0; round < 4; ++round) {
        QString s;
        while (s.size() < 400000)
            s += pieces[rng.bounded(static_cast<int>(std::size(pieces)))];
        // Odd rounds add the text's one bare line feed, so the expected tail is just "last". Even
        // rounds have only CR LF pairs and keep the full window.
        if (round % 2)
            s += QStringLiteral("\nlast");
        const QString window = text::graphemeSuffix(s, OutputSpill::tailWindowCharacters);
        QString expected = window;
        for (qsizetype i = 0; i < window.size(); ++i) {
            // A plain restatement of the rule: cut after the first line feed that no CR precedes.
            // One at index 0 counts as bare.
            if (window[i] == u'\n' && !(i > 0 && window[i - 1] == u'\r')) {
                expected = window.mid(i + 1);
                break;
            }
        }
        EXPECT_EQ(OutputSpill::tail(s), expected) << round;
    }
}

TEST_F(OutputSpillTest, NothingSpillsWhenTheTailWouldBeEverything)
{
    const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467");
    auto e = entry(family.repeated(20000)); // 360,000 bytes in 20,000 characters
    ASSERT_GT(OutputSpill::utf8Length(e->output()), OutputSpill::thresholdBytes);
    OutputSpill::spillIfNeeded(e.get(), session);
    // Nothing was queued. The text is over the byte limit, but its 20,000 characters fit the
    // window of 65,536 and hold no line feed to cut at, so a spill would remove nothing.
    EXPECT_FALSE(OutputSpill::isPending(session, e->id()));
    settle();
    EXPECT_EQ(e->spilledBytes(), 0);
    EXPECT_FALSE(QFileInfo::exists(OutputSpill::sessionFolder(session)));
}

TEST_F(OutputSpillTest, AnEntryIsSpilledAtMostOnce)
{
    auto e = entry(lines(25000));
    // A count other than 0 marks the entry as spilled, which stops the call below although 300,000
    // bytes are over the limit.
    e->setSpilledBytes(10);
    OutputSpill::spillIfNeeded(e.get(), session);
    settle();
    EXPECT_EQ(e->spilledBytes(), 10);
    EXPECT_FALSE(QFileInfo::exists(OutputSpill::sessionFolder(session)));

    // Two calls while the first job runs: one write, one update.
    auto f = entry(lines(25000), QStringLiteral("call/7"));
    QSignalSpy outputs(f.get(), &CommandEntry::outputChanged);
    QSignalSpy paths(f.get(), &CommandEntry::spilledOutputPathChanged);
    OutputSpill::spillIfNeeded(f.get(), session);
    EXPECT_TRUE(OutputSpill::isPending(session, QStringLiteral("call/7")));
    // The pending key from the first call turns this one away.
    OutputSpill::spillIfNeeded(f.get(), session);
    settle(QStringLiteral("call/7"));
    EXPECT_EQ(outputs.count(), 1);
    EXPECT_EQ(paths.count(), 1);
    EXPECT_EQ(QFileInfo(*f->spilledOutputPath()).fileName(), "call_7.log");
    EXPECT_EQ(QFileInfo(*f->spilledOutputPath()).absolutePath(), OutputSpill::sessionFolder(session));
    EXPECT_EQ(QDir(OutputSpill::sessionFolder(session)).entryList(QDir::Files | QDir::Hidden),
              QStringList{"call_7.log"});

    // Once spilled, more output never spills it again.
    f->appendOutput(lines(25000));
    OutputSpill::spillIfNeeded(f.get(), session);
    EXPECT_FALSE(OutputSpill::isPending(session, QStringLiteral("call/7")));
}

TEST_F(OutputSpillTest, OutputThatChangedMeanwhileIsLeftAlone)
{
    auto e = entry(lines(25000));
    OutputSpill::spillIfNeeded(e.get(), session);
    // Runs before any event is processed, so the job's result arrives for text that has since
    // grown. Cutting it to the old tail would lose the new line.
    e->appendOutput(QStringLiteral("one more line\n"));
    settle();
    EXPECT_EQ(e->spilledBytes(), 0);
    EXPECT_TRUE(e->output().endsWith(QStringLiteral("one more line\n")));

    // The key was released: a later call spills the grown output.
    OutputSpill::spillIfNeeded(e.get(), session);
    settle();
    EXPECT_GT(e->spilledBytes(), 0);
    EXPECT_TRUE(DurableFile::read(*e->spilledOutputPath())->endsWith("one more line\n"));

    // An entry freed before its job ends is not touched.
    auto g = entry(lines(25000), QStringLiteral("gone"));
    OutputSpill::spillIfNeeded(g.get(), session);
    // No expectation follows, as there is no entry left to ask. settle() still requires that the
    // pending key is released.
    g.reset();
    settle(QStringLiteral("gone"));
}

TEST_F(OutputSpillTest, AFailedWriteKeepsTheWholeOutput)
{
    QDir().mkpath(OutputSpill::outputsDir());
    // A plain file under the folder's name makes creating the folder fail, even for root.
    ASSERT_TRUE(DurableFile::write(OutputSpill::sessionFolder(session), "a file where the folder goes"));
    auto e = entry(lines(25000));
    OutputSpill::spillIfNeeded(e.get(), session);
    settle();
    EXPECT_EQ(recorded(QStringLiteral("failed to spill command output")), 1);
    // The entry may be shortened only after the write succeeded, or the output would be lost.
    EXPECT_EQ(e->output(), lines(25000));
    EXPECT_EQ(e->spilledBytes(), 0);
    EXPECT_FALSE(e->spilledOutputPath());
}

TEST_F(OutputSpillTest, DeletingOutputsRemovesTheSessionFolderAfterEarlierSpills)
{
    auto e = entry(lines(25000));
    const QUuid other = newUuid();
    auto kept = entry(lines(25000));
    OutputSpill::spillIfNeeded(kept.get(), other);
    OutputSpill::spillIfNeeded(e.get(), session);
    // Deletion has to wait its turn behind the spill queued just before. If it overtook that job,
    // the job would create the folder again.
    OutputSpill::deleteOutputs(session);
    settle();
    // settle() waits for the fixture's session only. The other session uses the same entry id and
    // needs its own wait.
    ASSERT_TRUE(test::waitUntil([&] { return !OutputSpill::isPending(other, QStringLiteral("call-1")); }));
    EXPECT_FALSE(QFileInfo::exists(OutputSpill::sessionFolder(session)));
    EXPECT_TRUE(QFileInfo::exists(OutputSpill::sessionFolder(other)));

    const int before = static_cast<int>(Diagnostics::entries().size());
    OutputSpill::deleteOutputs(newUuid()); // nothing there: nothing reported
    OutputSpill::waitUntilIdle();
    EXPECT_EQ(Diagnostics::entries().size(), before);
}

TEST_F(OutputSpillTest, Utf8LengthMatchesTheEncoder)
{
    // Covers one to four bytes per character: "é" and "€" take 2 + 3, the emoji 4 from two UTF-16
    // units. Unpaired surrogates have no UTF-8 form, so the length must match whatever the encoder
    // puts in their place.
    for (const QString &s : {QString(), QStringLiteral("abc"), QStringLiteral("\u00e9\u20ac"),
                             QStringLiteral("\U0001F600x"), QString(QChar(0xD800)) + QStringLiteral("a"),
                             QStringLiteral("a") + QString(QChar(0xDC00))})
        EXPECT_EQ(OutputSpill::utf8Length(s), s.toUtf8().size()) << s.toStdString();
}
