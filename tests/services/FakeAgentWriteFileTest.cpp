/*
 * Checks the fake agent itself, by running its executable directly with a one-step scenario and
 * looking at the files, the exit code and the recorded problems. Each path gets a new fake and a
 * new folder, so one case cannot affect the next.
 */
#include "support/FakeAgent.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using quelvar::test::FakeAgent;

// The fake's file step writes below its working folder only.
TEST(FakeAgentWriteFile, WritesOnlyInsideTheWorkingFolder)
{
    struct Case {
        const char *path;
        bool written;
    };
    const Case cases[] = {{"notes/a.txt", true}, {"b.txt", true}, {"../escaped.txt", false},
                          {"notes/../../escaped.txt", false}, {"/tmp/quelvar-fake-absolute.txt", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        FakeAgent fake;
        QTemporaryDir outer;
        // The working folder lies one level below the temporary one, so a file that did escape
        // through ".." would land where the test can look for it and the clean-up removes it.
        const QString work = QDir(outer.path()).filePath(QStringLiteral("work"));
        QDir().mkpath(work);
        // The fake puts the prompt in place of ${prompt}, so the input "hi" gives "said hi".
        fake.setScenario(QStringLiteral(R"({"exec": [{"writeFile": {"path": "%1", "text": "said ${prompt}"}}]})")
                             .arg(QString::fromUtf8(c.path))
                             .toUtf8());
        QProcess agent;
        agent.setWorkingDirectory(work);
        agent.start(FakeAgent::executable(), {QStringLiteral("exec"), QStringLiteral("--json")});
        agent.write("hi");
        // Marks the end of the prompt on standard input.
        agent.closeWriteChannel();
        ASSERT_TRUE(agent.waitForFinished(quelvar::test::waitCeilingMs));

        // filePath() returns an absolute path unchanged, and cleanPath() resolves the ".." parts,
        // so target is where an unchecked write would go.
        const QString target = QDir::cleanPath(QDir(work).filePath(QString::fromUtf8(c.path)));
        if (c.written) {
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), "said hi");
            EXPECT_EQ(agent.exitCode(), 0);
        } else {
            EXPECT_FALSE(QFile::exists(target));
            EXPECT_FALSE(QFile::exists(QDir(outer.path()).filePath(QStringLiteral("escaped.txt"))));
            // A refused write is reported both by this exit code and by a problem in the recorded
            // run.
            EXPECT_EQ(agent.exitCode(), 97);
            ASSERT_EQ(fake.runs().size(), 1);
            EXPECT_FALSE(fake.runs()[0].problems.isEmpty());
        }
    }
}

} // namespace
