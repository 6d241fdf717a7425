#pragma once

#include <QTemporaryDir>

namespace quelvar::test {

// Process-wide isolation set up by the test main: a scratch support folder
// (QUELVAR_HOME) so nothing touches the user's data, and a Git environment
// that ignores the user's and the system's Git configuration.
class TestEnvironment {
public:
    TestEnvironment();
    ~TestEnvironment();

    // Makes Git in this process (and its children) use only `configFile`,
    // which gets a fixed identity and default branch "main".
    static void isolateGit(const QString &configFile);

private:
    QTemporaryDir m_dir;
};

// While it lives, Git in this process and its children has no identity, as
// on a fresh machine: the global configuration names none and Git may not
// guess one from the host. Puts the previous configuration back after.
class NoGitIdentity {
public:
    NoGitIdentity();
    ~NoGitIdentity();
    NoGitIdentity(const NoGitIdentity &) = delete;
    NoGitIdentity &operator=(const NoGitIdentity &) = delete;

private:
    QTemporaryDir m_dir;
    QByteArray m_previousConfig;
};

} // namespace quelvar::test
