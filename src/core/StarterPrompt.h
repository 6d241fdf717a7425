#pragma once

#include "core/AgentSettings.h"

#include <QString>

#include <vector>

namespace quelvar {

// A preset task offered before a session's first message, with the agent
// settings it runs with and what the finished work must satisfy.
struct StarterPrompt {
    QString id;          // stable key
    QString name;        // the button's title and the title the session takes
    QString systemImage; // symbol name
    QString prompt;
    SandboxMode sandbox = SandboxMode::workspaceWrite;
    ApprovalPolicy approvalPolicy = ApprovalPolicy::onRequest;
    QString acceptanceCriteria;

    // The trust profile applying the preset gives the session.
    TrustProfile trustProfile() const { return trustProfileFor(approvalPolicy); }

    bool operator==(const StarterPrompt &) const = default;

    // The three presets, in order: fix an issue, review changes, prepare a
    // release.
    static const std::vector<StarterPrompt> &suggestions();
};

} // namespace quelvar
