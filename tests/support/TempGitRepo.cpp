/*
 * Builds a repository in a temporary folder by running the real git program, and offers tests the
 * file and commit steps they need. The repository's own git calls pass through gitStatus to
 * gitStatusIn, where the process is started; git and gitIn add the expectation that the exit code
 * is 0. File methods resolve their paths against m_path, and commitAll records what they left in
 * the work tree.
 */
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace quelvar::test {

TempGitRepo::TempGitRepo(bool initialCommit, const QString &folderName)
{
    m_path = QDir(m_dir.path()).filePath(folderName);
    // Git is started with this folder as its working directory, so the folder has to exist before
    // init.
    QDir().mkpath(m_path);
    git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("main")});
    if (initialCommit) {
        write(QStringLiteral("README.md"), "# test\n");
        // Needs an identity from the Git configuration, so it fails while a NoGitIdentity lives.
        commitAll(QStringLiteral("Initial commit"));
    }
}

TempGitRepo::TempGitRepo(Bare)
{
    m_path = QDir(m_dir.path()).filePath(QStringLiteral("remote.git"));
    QDir().mkpath(m_path);
    git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--bare"), QStringLiteral("-b"),
         QStringLiteral("main")});
}

TempGitRepo TempGitRepo::bare()
{
    return TempGitRepo(Bare{});
}

QString TempGitRepo::filePath(const QString &relative) const
{
    return QDir(m_path).filePath(relative);
}

void TempGitRepo::write(const QString &relative, const QByteArray &content) const
{
    const QString p = filePath(relative);
    QDir().mkpath(QFileInfo(p).absolutePath());
    QFile f(p);
    // A failed assertion leaves only this method; the caller carries on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << p.toStdString();
    f.write(content);
}

void TempGitRepo::writeHook(const QString &name, const QByteArray &script) const
{
    const QString relative = QStringLiteral(".git/hooks/") + name;
    write(relative, script);
    const QString p = filePath(relative);
    // Git ignores a hook without execute permission, so the bit is added to those the file already
    // has.
    ASSERT_TRUE(QFile::setPermissions(p, QFile::permissions(p) | QFileDevice::ExeOwner)) << p.toStdString();
}

QByteArray TempGitRepo::read(const QString &relative) const
{
    QFile f(filePath(relative));
    // A file that cannot be opened reads the same as an empty one.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void TempGitRepo::remove(const QString &relative) const
{
    QFile::remove(filePath(relative));
}

int gitStatusIn(const QString &folder, const QStringList &args, QString *out, QString *err)
{
    QProcess p;
    p.setWorkingDirectory(folder);
    p.start(QStringLiteral("/usr/bin/git"), args);
    p.waitForFinished(quelvar::test::waitCeilingMs);
    if (out)
        *out = QString::fromUtf8(p.readAllStandardOutput());
    if (err)
        *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QString gitIn(const QString &folder, const QStringList &args)
{
    QString out, err;
    const int code = gitStatusIn(folder, args, &out, &err);
    // An ASSERT macro cannot be used in a function that returns a value, so a failure is recorded
    // and the output is still returned.
    EXPECT_EQ(code, 0) << "git " << args.join(' ').toStdString() << " in " << folder.toStdString() << ": "
                       << err.toStdString();
    return out.trimmed();
}

int TempGitRepo::gitStatus(const QStringList &args, QString *out, QString *err) const
{
    return gitStatusIn(m_path, args, out, err);
}

QString TempGitRepo::git(const QStringList &args) const
{
    QString out, err;
    const int code = gitStatus(args, &out, &err);
    EXPECT_EQ(code, 0) << "git " << args.join(' ').toStdString() << ": " << err.toStdString();
    return out;
}

QString TempGitRepo::commitAll(const QString &message) const
{
    git({QStringLiteral("add"), QStringLiteral("-A")});
    // With --allow-empty a commit is made even when nothing changed, so the id returned is a new
    // one.
    git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--allow-empty"), QStringLiteral("-m"),
         message});
    return head();
}

QString TempGitRepo::head() const
{
    return git({QStringLiteral("rev-parse"), QStringLiteral("HEAD")}).trimmed();
}

bool TempGitRepo::holds(const QString &commit) const
{
    // The suffix accepts only a name that leads to a commit; the id of a tree or blob fails here.
    if (gitStatus({QStringLiteral("cat-file"), QStringLiteral("-e"), commit + QStringLiteral("^{commit}")}) != 0)
        return false;
    QString out;
    // Being in the object store is not enough: after a reset from B to A, B still exists but fsck
    // lists it as unreachable, and the answer is false.
    EXPECT_EQ(gitStatus({QStringLiteral("fsck"), QStringLiteral("--unreachable"), QStringLiteral("--no-reflogs"),
                         QStringLiteral("--no-progress")},
                        &out),
              0);
    // A plain text match against the full ids fsck prints, the form head() returns.
    return !out.contains(commit);
}

} // namespace quelvar::test
