/*
 * Provides a fixed list of ready-made prompts, each joined to the sandbox mode and approval policy
 * it should run with and a sentence telling when the work is done. The list is constant and shared
 * by all callers.
 */
#include "core/StarterPrompt.h"

namespace quelvar {

const std::vector<StarterPrompt> &StarterPrompt::suggestions()
{
    // Built once on the first call and never changed, so the returned reference stays valid until
    // the program ends. Values are given by position, so a new entry must keep the same order. The
    // review preset is readOnly because it only reports findings; the other two ask for fixes and
    // need workspaceWrite.
    static const std::vector<StarterPrompt> presets{
        {QStringLiteral("fix-an-issue"), QStringLiteral("Fix an Issue"), QStringLiteral("wrench.and.screwdriver"),
         QStringLiteral("Investigate the reported issue, reproduce it, implement the root-cause fix, and verify the "
                        "affected workflow end to end."),
         SandboxMode::workspaceWrite, ApprovalPolicy::onRequest,
         QStringLiteral("The issue is reproduced before the fix, the root cause is addressed, and relevant tests "
                        "pass.")},
        {QStringLiteral("review-changes"), QStringLiteral("Review Changes"),
         QStringLiteral("doc.text.magnifyingglass"),
         QStringLiteral("Review the current working-tree changes for bugs, regressions, security risks, and missing "
                        "tests. Report findings by severity with file and line references."),
         SandboxMode::readOnly, ApprovalPolicy::onRequest,
         QStringLiteral("Every finding is actionable, prioritized, and grounded in the current diff.")},
        {QStringLiteral("prepare-release"), QStringLiteral("Prepare Release"), QStringLiteral("shippingbox"),
         QStringLiteral("Prepare this repository for release. Inspect the current version and changelog, run the "
                        "supported release gates, fix blocking failures, and summarize the resulting artifact."),
         SandboxMode::workspaceWrite, ApprovalPolicy::onRequest,
         QStringLiteral("All repository-supported release gates pass and the release artifact is ready for review.")},
    };
    return presets;
}

} // namespace quelvar
