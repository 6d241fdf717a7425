#pragma once

#include "support/FakeModelServer.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

namespace quelvar::test {

// A test of the real agent (the pinned release that
// scripts/install-codex-release.sh installs) against a scripted model server
// of our own on 127.0.0.1.
//
// Each test re-runs itself inside a network namespace of its own that has
// only loopback (`unshare -n`), so the agent can reach nothing but the fake
// model server, and with a scratch HOME, so the runner's shell profile (the
// agent runs commands through a login shell) cannot change the outcome. A
// test skips, saying why, only when the release cannot be installed because
// the npm registry is out of reach, or when no namespace can be made.
//
// Test bodies start with REAL_AGENT_INSIDE_ONLY(): the run outside the
// namespace only waits for the run inside and takes over its verdict.
class RealAgentFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    bool ranOutside() const { return m_ranOutside; }
    // The release's executable (inside the namespace).
    const QString &agent() const { return m_agent; }

    ScratchHome m_home;
    TempGitRepo m_repo;
    FakeModelServer m_model;

private:
    void runInsideNamespace();

    bool m_ranOutside = false;
    QString m_agent;
    QByteArray m_previousBase;
};

} // namespace quelvar::test

#define REAL_AGENT_INSIDE_ONLY()                                                                                       \
    if (ranOutside() || IsSkipped())                                                                                   \
    return
