/*
 * Prepares one fixed set of changes for tests that need a real Git diff. The constructor commits a
 * baseline and then alters the working tree; diff() and file() run Git and the parser anew on each
 * call, so a test can write more to the repository and see the result.
 */
#pragma once

#include "core/DiffParser.h"
#include "services/git/GitService.h"
#include "support/TempGitRepo.h"

#include <QFile>

#include <gtest/gtest.h>

namespace quelvar::test {

// A real repository whose working tree differs from HEAD in every way the
// changes views show: a file with two hunks, added, deleted, renamed and
// binary files, a mode-only change and an empty new file.
class ChangesRepo {
public:
    ChangesRepo()
    {
        QByteArray main;
        // Forty lines keep the edits at 3 and 30 in separate hunks: with Git's three lines of
        // context the first ends at 6 and the second starts at 27.
        for (int i = 1; i <= 40; ++i)
            main += "line " + QByteArray::number(i) + "\n";
        repo.write(QStringLiteral("src/app/main.c"), main);
        repo.write(QStringLiteral("gone.txt"), "bye\n");
        repo.write(QStringLiteral("old-name.txt"), "same text\nin both\n");
        repo.write(QStringLiteral("script.sh"), "echo hi\n");
        // The explicit length keeps the bytes after the embedded zero.
        repo.write(QStringLiteral("logo.bin"), QByteArray("\x89PNG\0\x01\x02", 7));
        repo.commitAll(QStringLiteral("start"));

        main.replace("line 3\n", "line three\n");
        main.replace("line 30\n", "line thirty\n");
        repo.write(QStringLiteral("src/app/main.c"), main);
        repo.remove(QStringLiteral("gone.txt"));
        repo.git({QStringLiteral("mv"), QStringLiteral("old-name.txt"), QStringLiteral("new-name.txt")});
        QFile::setPermissions(repo.filePath(QStringLiteral("script.sh")),
                              QFile::permissions(repo.filePath(QStringLiteral("script.sh"))) | QFile::ExeOwner);
        repo.write(QStringLiteral("logo.bin"), QByteArray("\x89PNG\0\x03\x04", 7));
        repo.write(QStringLiteral("notes.txt"), "first\nsecond\n");
        repo.write(QStringLiteral("picture.bin"), QByteArray("\0\1\2\3", 4));
        repo.write(QStringLiteral("empty.txt"), QByteArray());
    }

    std::vector<FileDiff> diff() const { return DiffParser::parse(GitService::fullDiff(repo.path())); }

    // Returns a copy, since the parsed list is temporary. An unlisted path fails the test and
    // yields an empty diff.
    FileDiff file(const QString &path) const
    {
        for (const FileDiff &f : diff())
            if (f.path == path)
                return f;
        ADD_FAILURE() << "no diff for " << path.toStdString();
        return {};
    }

    TempGitRepo repo;
};

} // namespace quelvar::test
