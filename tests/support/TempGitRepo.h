#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace quelvar::test {

// Runs git in `folder` with the isolated Git configuration of the test
// environment; returns its exit code (-1 when it did not exit) without
// failing the test.
int gitStatusIn(const QString &folder, const QStringList &args, QString *out = nullptr, QString *err = nullptr);
// Runs git in `folder`; fails the current test when git fails. Returns
// standard output, trimmed.
QString gitIn(const QString &folder, const QStringList &args);

// A real Git repository in a temporary folder, on branch "main", run with the
// isolated Git configuration of the test environment.
class TempGitRepo {
public:
    // Creates the repository in a folder named `folderName`; with
    // `initialCommit`, also a first commit holding README.md.
    explicit TempGitRepo(bool initialCommit = true, const QString &folderName = QStringLiteral("repo"));
    // A bare repository, for use as a remote.
    static TempGitRepo bare();

    TempGitRepo(TempGitRepo &&) = default;

    QString path() const { return m_path; }
    QString filePath(const QString &relative) const;

    // Writes a file (creating folders), relative to the work tree.
    void write(const QString &relative, const QByteArray &content) const;
    QByteArray read(const QString &relative) const;
    void remove(const QString &relative) const;
    // Writes the executable hook ".git/hooks/<name>" with `script`.
    void writeHook(const QString &name, const QByteArray &script) const;

    // Runs git in the repository; fails the current test when git fails.
    // Returns standard output.
    QString git(const QStringList &args) const;
    // Runs git and returns its exit code, without failing the test.
    int gitStatus(const QStringList &args, QString *out = nullptr, QString *err = nullptr) const;

    // Stages everything and commits; returns the new commit's id.
    QString commitAll(const QString &message) const;
    QString head() const;
    // Whether the commit is there and a reference or a worktree's HEAD
    // reaches it; reflogs left out, as a loss to them is one for good.
    bool holds(const QString &commit) const;

private:
    struct Bare {};
    explicit TempGitRepo(Bare);
    QTemporaryDir m_dir;
    QString m_path;
};

} // namespace quelvar::test
