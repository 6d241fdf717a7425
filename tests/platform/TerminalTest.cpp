/*
 * Runs a real shell in a terminal and checks what reaches the screen, what the programs see, and
 * what remains once it ends. Most tests start the shell in a folder, wait until it is ready, send
 * commands or keys and then read the emulator's cells or lines. Output arrives in its own time, so
 * anything not covered by a finished command is polled for with a time limit. The tests of
 * descriptors, signals and leftover processes read /proc, and some need programs such as less and
 * vi.
 */
#include "platform/terminal/Terminal.h"

#include "support/LiveTerminal.h"
#include "support/SeenProcess.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

using namespace quelvar;
using quelvar::test::LiveTerminal;
using quelvar::test::lineContaining;
using quelvar::test::screenLine;
using quelvar::test::screenText;
using quelvar::test::waitForLine;
using quelvar::test::waitUntil;

namespace {

// Gives an empty string when the file cannot be opened, as when the process has ended in the
// meantime.
QString procFile(pid_t pid, const char *name)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : QString();
}

} // namespace

TEST(Terminal, ShowsColoursAndAttributesOfEachCell)
{
    LiveTerminal t;
    ASSERT_TRUE(t.start(QDir::tempPath()));
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.run(QStringLiteral(
        R"(printf '\e[31mR\e[0m\e[1;38;5;208mB\e[0m\e[38;2;1;2;3mT\e[0m\e[7mV\e[0m\e[4:3mC\e[0m\e[9mS\e[0m\n')")));
    // This refers to the live emulator, so cells read after setColors() below show the new
    // colours.
    const TerminalEmulator &s = t.screen();
    const int row = screenLine(s, QStringLiteral("RBTVCS"));
    ASSERT_GE(row, 0) << screenText(s).toStdString();

    const TerminalCell r = s.cell(row, 0);
    // Code 31 selects palette entry 1, and 38;5;208 further on selects entry 208, so both are
    // compared through the emulator's palette. 38;2;1;2;3 gives its RGB value directly.
    EXPECT_EQ(r.foreground, s.indexedColor(1));
    EXPECT_FALSE(r.defaultForeground);
    EXPECT_TRUE(r.defaultBackground);
    EXPECT_FALSE(r.bold);

    const TerminalCell b = s.cell(row, 1);
    EXPECT_TRUE(b.bold);
    EXPECT_EQ(b.foreground, s.indexedColor(208));

    EXPECT_EQ(s.cell(row, 2).foreground, terminalRgb(1, 2, 3));
    EXPECT_TRUE(s.cell(row, 3).reverse);
    EXPECT_FALSE(s.cell(row, 2).reverse);
    EXPECT_EQ(s.cell(row, 4).underline, TerminalUnderline::curly);
    EXPECT_TRUE(s.cell(row, 5).strike);

    // New default colours and palette apply to the cells already shown.
    std::array<TerminalRgb, 16> palette{};
    // Entry i becomes the grey (i, i, i), so a cell shows by its colour which entry it uses: the
    // red R, entry 1, has to turn into (1, 1, 1).
    for (int i = 0; i < 16; ++i)
        palette[static_cast<size_t>(i)] = terminalRgb(i, i, i);
    t.screen().setColors(terminalRgb(10, 20, 30), terminalRgb(40, 50, 60), palette);
    EXPECT_EQ(s.cell(row, 0).foreground, terminalRgb(1, 1, 1));
    EXPECT_EQ(s.cell(row, 0).background, terminalRgb(40, 50, 60));
    // Reverse is only a flag on the cell and the colours are not swapped in it, so V still reports
    // the default foreground.
    EXPECT_EQ(s.cell(row, 3).foreground, terminalRgb(10, 20, 30));
    // A direct RGB colour does not go through the palette and must stay as it was.
    EXPECT_EQ(s.cell(row, 2).foreground, terminalRgb(1, 2, 3));
}

TEST(Terminal, ResizeReachesTheProgram)
{
    LiveTerminal t;
    ASSERT_TRUE(t.start(QDir::tempPath()));
    ASSERT_TRUE(t.ready());
    // The shell works out $((1)) when the trap runs, so the typed command never contains W1 and
    // cannot be taken for its output.
    ASSERT_TRUE(t.run(QStringLiteral("trap 'echo W$((1))' WINCH")));
    t.terminal.resize(TerminalSize{40, 100});
    EXPECT_EQ(t.screen().rows(), 40);
    EXPECT_EQ(t.screen().columns(), 100);
    // tput asks the terminal for its size, so this checks what the program sees, not just what the
    // emulator holds.
    ASSERT_TRUE(t.run(QStringLiteral("tput cols; tput lines")));
    EXPECT_GE(screenLine(t.screen(), QStringLiteral("100")), 0) << screenText(t.screen()).toStdString();
    EXPECT_GE(screenLine(t.screen(), QStringLiteral("40")), 0);
    // Searches within lines, as the trap may print behind a prompt or typed text.
    EXPECT_GE(lineContaining(t.screen(), QStringLiteral("W1")), 0) << screenText(t.screen()).toStdString();
}

TEST(Terminal, KeepsWideAndCombiningCharactersInTheirCells)
{
    LiveTerminal t;
    ASSERT_TRUE(t.start(QDir::tempPath()));
    ASSERT_TRUE(t.ready());
    // The octal bytes are UTF-8, turned into characters by printf itself, so the typed command is
    // plain ASCII and does not match the expected line.
    ASSERT_TRUE(t.run(QStringLiteral(R"(printf '\303\251 e\314\201 \346\227\245\346\234\254 \360\237\221\215\n')")));
    const TerminalEmulator &s = t.screen();
    const QString expected = QStringLiteral("é e\u0301 日本 👍");
    const int row = screenLine(s, expected);
    ASSERT_GE(row, 0) << screenText(s).toStdString();

    EXPECT_EQ(s.cell(row, 0).text(), QStringLiteral("é"));
    EXPECT_EQ(s.cell(row, 0).width, 1);
    const TerminalCell combined = s.cell(row, 2);
    // The accent is a code point of its own but takes no column: it joins the e in column 2, and
    // the space after it is in column 3.
    EXPECT_EQ(combined.charCount, 2);
    EXPECT_EQ(combined.text(), QStringLiteral("e\u0301"));
    EXPECT_EQ(combined.width, 1);
    struct Wide {
        int column;
        QString text;
    };
    for (const Wide &w : {Wide{4, QStringLiteral("日")}, Wide{6, QStringLiteral("本")}, Wide{9, QStringLiteral("👍")}}) {
        SCOPED_TRACE(w.text.toStdString());
        EXPECT_EQ(s.cell(row, w.column).text(), w.text);
        EXPECT_EQ(s.cell(row, w.column).width, 2);
        EXPECT_EQ(s.cell(row, w.column + 1).width, 0);
    }
}

TEST(Terminal, ScrollbackKeepsTheLastTenThousandLinesOfTheMainScreen)
{
    LiveTerminal t;
    ASSERT_TRUE(t.start(QDir::tempPath()));
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.run(QStringLiteral("seq 1 12000")));
    const TerminalEmulator &s = t.screen();
    // 12000 lines are more than the limit, so the size must stop exactly there.
    ASSERT_EQ(s.scrollbackSize(), TerminalEmulator::scrollbackLimit);
    const int last = screenLine(s, QStringLiteral("12000"));
    ASSERT_GE(last, 0);
    // Lines run on without a gap from the oldest kept line to the screen.
    const int firstOnScreen = 12000 - last;
    const int oldestKept = firstOnScreen - TerminalEmulator::scrollbackLimit;
    EXPECT_EQ(s.lineText(-TerminalEmulator::scrollbackLimit), QString::number(oldestKept));
    EXPECT_EQ(s.lineText(-1), QString::number(firstOnScreen - 1));
    EXPECT_EQ(s.lineText(-5000), QString::number(firstOnScreen - 5000));

    // On a cleared screen the alternate screen's output scrolls nothing of
    // the main screen away; leaving it restores the main screen.
    ASSERT_TRUE(t.run(QStringLiteral("clear")));
    // Taken after the clear, so whatever that did to the scrollback is not put down to the
    // alternate screen.
    const QString newest = s.lineText(-1);
    // The short sleep keeps the alternate screen up long enough for the polling below to see it.
    // BACK$((1)) turns into BACK1 only when run, so the typed text does not end the wait early.
    t.type(QStringLiteral(R"(printf '\e[?1049h'; seq 1 100; printf 'ALT\n'; sleep 0.2; printf '\e[?1049l'; echo BACK$((1)))") + QStringLiteral("\r"));
    ASSERT_TRUE(waitUntil([&] { return s.alternateScreen(); }));
    ASSERT_TRUE(waitForLine(s, QStringLiteral("BACK1")));
    EXPECT_FALSE(s.alternateScreen());
    EXPECT_EQ(s.scrollbackSize(), TerminalEmulator::scrollbackLimit);
    // The scrollback is already full, so its size would stay the same even if lines were added.
    // The unchanged newest line is what shows that none were.
    EXPECT_EQ(s.lineText(-1), newest);
    EXPECT_EQ(screenLine(s, QStringLiteral("ALT")), -1);
    // The escape text is part of the command typed on the main screen; finding it shows that the
    // old contents are back.
    EXPECT_GE(lineContaining(s, QStringLiteral("1049h")), 0) << screenText(s).toStdString();
}

TEST(Terminal, FullScreenProgramsUseTheAlternateScreen)
{
    QTemporaryDir dir;
    QFile text(dir.filePath(QStringLiteral("long.txt")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    for (int i = 1; i <= 200; ++i)
        text.write(QByteArrayLiteral("line ") + QByteArray::number(i) + '\n');
    text.close();

    LiveTerminal t;
    ASSERT_TRUE(t.start(dir.path()));
    ASSERT_TRUE(t.ready());
    const TerminalEmulator &s = t.screen();
    const int scrollback = s.scrollbackSize();

    t.type(QStringLiteral("less long.txt\r"));
    // Waits for the text as well, since the switch to the alternate screen can arrive before the
    // first page.
    ASSERT_TRUE(waitUntil([&] { return s.alternateScreen() && screenLine(s, QStringLiteral("line 1")) >= 0; }))
        << screenText(s).toStdString();
    t.terminal.key(Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    ASSERT_TRUE(waitForLine(s, QStringLiteral("line 30")));
    t.type(QStringLiteral("q"));
    ASSERT_TRUE(waitUntil([&] { return !s.alternateScreen(); }));
    EXPECT_EQ(s.scrollbackSize(), scrollback);

    // With -u NONE vi reads no user settings, which could change how the keys below act.
    t.type(QStringLiteral("vi -u NONE f\r"));
    ASSERT_TRUE(waitUntil([&] { return s.alternateScreen(); }));
    t.type(QStringLiteral("ihello"));
    t.terminal.key(Qt::Key_Escape, Qt::NoModifier, QStringLiteral("\x1b"));
    t.type(QStringLiteral(":wq\r"));
    ASSERT_TRUE(waitUntil([&] { return !s.alternateScreen(); }));
    // An empty command that makes sure the shell takes input again before the file is read.
    ASSERT_TRUE(t.run(QStringLiteral(":")));
    QFile written(dir.filePath(QStringLiteral("f")));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("hello\n"));

    t.type(QStringLiteral("vi -u NONE g\r"));
    ASSERT_TRUE(waitUntil([&] { return s.alternateScreen(); }));
    t.type(QStringLiteral(":q!\r"));
    ASSERT_TRUE(waitUntil([&] { return !s.alternateScreen(); }));
    // Leaving with :q! writes nothing, so the file must not exist.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("g"))));
}

TEST(Terminal, KeysReachTheShellAsATerminalSendsThem)
{
    QTemporaryDir dir;
    // Opening for writing creates the empty file that Tab completes later; the temporary object
    // closes it at once.
    QFile(dir.filePath(QStringLiteral("unique-name.txt"))).open(QIODevice::WriteOnly);
    LiveTerminal t;
    ASSERT_TRUE(t.start(dir.path()));
    ASSERT_TRUE(t.ready());
    const TerminalEmulator &s = t.screen();

    // Ctrl+C ends a foreground command and the prompt is back.
    t.type(QStringLiteral("sleep 100\r"));
    // Ctrl+C must not be sent before sleep is in the foreground: the shell would take it at its
    // prompt, and the test would show nothing about ending a command.
    ASSERT_TRUE(waitUntil([&] { return quelvar::test::commandInForeground(t.terminal.process().pid(), QStringLiteral("sleep")); }));
    t.terminal.key(Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03"));
    // Well before the 100 s sleep would end on its own.
    ASSERT_TRUE(t.run(QStringLiteral(":"), 50000)) << screenText(s).toStdString();

    // Up recalls the previous command.
    ASSERT_TRUE(t.run(QStringLiteral("echo recall$((40+2))")));
    // Up has no text, so what is sent has to come from the key code alone.
    t.terminal.key(Qt::Key_Up, Qt::NoModifier, {});
    t.terminal.key(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    ASSERT_TRUE(waitUntil([&] {
        // The typed lines hold recall$((40+2)), so a line equal to recall42 is output. Two are
        // needed, one from the first run and one from the recalled command.
        int n = 0;
        for (int r = 0; r < s.rows(); ++r)
            n += s.lineText(r) == QStringLiteral("recall42");
        return n == 2;
    })) << screenText(s).toStdString();

    // Tab completes a unique file name.
    t.type(QStringLiteral("ls uniq"));
    t.terminal.key(Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t"));
    ASSERT_TRUE(waitUntil([&] { return lineContaining(s, QStringLiteral("ls unique-name.txt")) >= 0; }));
    t.type(QStringLiteral("\r"));
    ASSERT_TRUE(waitForLine(s, QStringLiteral("unique-name.txt")));
    ASSERT_TRUE(t.run(QStringLiteral(":")));

    // A pasted line feed does not run the command before Return.
    t.terminal.paste(QStringLiteral("echo pas\"\"ted\n"));
    // The shell drops the inner quotes when it runs the command, so pas""ted is the pasted text
    // and pasted is its output.
    ASSERT_TRUE(waitUntil([&] { return lineContaining(s, QStringLiteral("echo pas\"\"ted")) >= 0; }));
    // Here the wait is expected to run out: the output must not show within half a second.
    EXPECT_FALSE(waitForLine(s, QStringLiteral("pasted"), 500)) << screenText(s).toStdString();
    t.type(QStringLiteral("\r"));
    EXPECT_TRUE(waitForLine(s, QStringLiteral("pasted")));
}

TEST(Terminal, StartsInTheFolderOrReportsWhyNot)
{
    QTemporaryDir parent;
    // The quote in the name takes the folder through the quoting of the command line.
    const QString folder = parent.filePath(QStringLiteral("it's"));
    ASSERT_TRUE(QDir().mkpath(folder));
    {
        LiveTerminal t;
        ASSERT_TRUE(t.start(folder));
        ASSERT_TRUE(t.ready());
        ASSERT_TRUE(t.run(QStringLiteral("pwd")));
        EXPECT_GE(screenLine(t.screen(), QDir(folder).canonicalPath()), 0) << screenText(t.screen()).toStdString();
    }

    LiveTerminal gone;
    QSignalSpy finished(&gone.terminal, &Terminal::finished);
    // Starting succeeds even without the folder, because a shell does come up. Its cd then fails,
    // exec after && is not reached, and the reason shows as output and a non-zero status.
    ASSERT_TRUE(gone.start(parent.filePath(QStringLiteral("missing"))));
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_GE(lineContaining(gone.screen(), QStringLiteral("missing")), 0) << screenText(gone.screen()).toStdString();
    const auto exit = gone.terminal.exitStatus();
    ASSERT_TRUE(exit.has_value());
    EXPECT_FALSE(exit->signaled);
    EXPECT_NE(exit->code, 0);
    // After the end a key is refused, which key() reports by returning false.
    EXPECT_FALSE(gone.terminal.key(Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
}

TEST(Terminal, ReportsHowTheShellEnded)
{
    LiveTerminal t;
    QSignalSpy finished(&t.terminal, &Terminal::finished);
    ASSERT_TRUE(t.start(QDir::tempPath()));
    ASSERT_TRUE(t.ready());
    t.type(QStringLiteral("exit 3\r"));
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    // The second field is the exit status when the first is false and the signal number when it is
    // true, as in the SIGKILL value below.
    EXPECT_EQ(finished.at(0).at(0).value<TerminalExit>(), (TerminalExit{false, 3}));
    EXPECT_EQ(t.terminal.exitStatus()->description(), QStringLiteral("[Process exited with status 3]"));
    EXPECT_EQ((TerminalExit{true, SIGKILL}).description(), QStringLiteral("[Process ended by signal SIGKILL]"));
    // A state of 0 means there is no such process; one that ended but was not waited for would
    // still be listed.
    EXPECT_EQ(quelvar::test::stateOf(t.terminal.process().pid()), 0) << "reaped";
}

TEST(Terminal, TheShellHasOnlyItsTerminalAndDefaultSignals)
{
    LiveTerminal t;
    ASSERT_TRUE(t.start(QDir::tempPath()));
    ASSERT_TRUE(t.ready());
    const pid_t pid = t.terminal.process().pid();
    const QString ptyName = QFileInfo(QStringLiteral("/proc/%1/fd/0").arg(pid)).symLinkTarget();
    ASSERT_TRUE(ptyName.startsWith(QStringLiteral("/dev/pts/"))) << ptyName.toStdString();
    // QDir::System is needed because links to devices, pipes and sockets are not listed as plain
    // files.
    const QStringList fds = QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System);
    ASSERT_FALSE(fds.isEmpty());
    for (const QString &fd : fds) {
        // Comparing each descriptor with the target of descriptor 0 catches any file or socket
        // that the shell inherited from the test process.
        EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)).symLinkTarget(), ptyName)
            << "descriptor " << fd.toStdString();
    }
    const QString status = procFile(pid, "status");
    const QString ignored = status.section(QStringLiteral("SigIgn:"), 1).section(QLatin1Char('\n'), 0, 0).trimmed();
    ASSERT_FALSE(ignored.isEmpty());
    // The mask is hexadecimal, with signal n in bit n - 1: SIGPIPE is 13, so its bit is 0x1000.
    // Ignored signals stay ignored across exec, so a setting of the parent would otherwise reach
    // every program the shell runs.
    const qulonglong mask = ignored.toULongLong(nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored.toStdString();
}

TEST(Terminal, DestroyingItLeavesNoProcessOfItsSession)
{
    // Declared outside the block, so the session can still be looked up after the terminal is
    // destroyed.
    pid_t pid = 0;
    {
        LiveTerminal t;
        ASSERT_TRUE(t.start(QDir::tempPath()));
        ASSERT_TRUE(t.ready());
        ASSERT_TRUE(t.run(QStringLiteral("sleep 1000 & :")));
        // A job that takes the hang-up and carries on.
        ASSERT_TRUE(t.run(QStringLiteral("sh -c 'trap : HUP; while :; do sleep 0.2; done' & :")));
        t.type(QStringLiteral("sleep 1000\r"));
        pid = t.terminal.process().pid();
        // Four are the shell, the background sleep, the looping sh and the foreground sleep.
        // Waiting for them makes sure there is something to clean up; the loop's own short sleeps
        // may add a fifth.
        ASSERT_TRUE(waitUntil([&] { return quelvar::test::processesOfSession(pid).size() >= 4; }));
    }
    // The text after << is built only on failure and names each process left with its state.
    EXPECT_TRUE(waitUntil([&] { return quelvar::test::processesOfSession(pid).isEmpty(); }))
        << [&] {
               std::string left;
               for (long p : quelvar::test::processesOfSession(pid))
                   left += procFile(p, "cmdline").toStdString() + " state " + quelvar::test::stateOf(p) + "; ";
               return left;
           }();
    EXPECT_TRUE(waitUntil([&] { return quelvar::test::stateOf(pid) == 0; })) << "no zombie";
}

// The shell left with a job still running (bash hangs up its jobs on exit
// only when asked to): the job goes with the terminal.
TEST(Terminal, AJobTheShellLeftBehindGoesWithTheTerminal)
{
    quelvar::test::SeenProcess job;
    {
        LiveTerminal t;
        QSignalSpy finished(&t.terminal, &Terminal::finished);
        ASSERT_TRUE(t.start(QDir::tempPath()));
        ASSERT_TRUE(t.ready());
        ASSERT_TRUE(t.run(QStringLiteral("sleep 1000 & echo JOB$!")));
        // The shell puts the process id in place of $!, so the output is a line like JOB1234,
        // while the typed command stands behind the prompt. mid(3) cuts off "JOB", and the loop
        // ends at the first id found.
        for (int r = 0; r < t.screen().rows() && job.pid == 0; ++r) {
            if (t.screen().lineText(r).startsWith(QLatin1String("JOB")))
                job = quelvar::test::SeenProcess::now(t.screen().lineText(r).trimmed().mid(3).toLong());
        }
        ASSERT_GT(job.started, 0u) << "no running job " << job.pid;
        t.type(QStringLiteral("exit\r"));
        ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
        // Shows that the job survived the shell's exit, so that its end after the block is due to
        // the terminal's destruction.
        EXPECT_TRUE(job.alive()) << "the job outlives its shell while the terminal is open";
    }
    EXPECT_TRUE(waitUntil([&] { return !job.alive(); }, quelvar::test::waitCeilingMs));
}

TEST(Terminal, StopKillsAShellThatIgnoresTheHangupAfterTheGrace)
{
    // The grace runs on this clock and passes only when the test advances it, however long the
    // waits take in real time.
    ManualClock clock;
    LiveTerminal t(&clock);
    QSignalSpy finished(&t.terminal, &Terminal::finished);
    ASSERT_TRUE(t.start(QDir::tempPath()));
    ASSERT_TRUE(t.ready());
    // The shell now ignores the hang-up, so stop() cannot end it that way and has to wait out the
    // grace.
    ASSERT_TRUE(t.run(QStringLiteral("trap '' HUP")));
    t.terminal.stop();
    // 300 ms of real time pass while the clock stands still, so nothing may be killed yet.
    EXPECT_FALSE(waitUntil([&] { return finished.count() == 1; }, 300));
    clock.advance(seconds(1.4));
    EXPECT_FALSE(waitUntil([&] { return finished.count() == 1; }, 100));
    // The two steps add up to 1.5 s: the shell must be alive at 1.4 s and killed by 1.5 s, so a
    // change of the grace has to be matched here.
    clock.advance(seconds(0.1));
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(t.terminal.exitStatus(), (TerminalExit{true, SIGKILL}));
}
