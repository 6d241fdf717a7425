#pragma once

#include "core/AgentSettings.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace quelvar {

// Everything needed to start the agent for one session: which executable,
// where, with which model and settings, and (for an exec run) which images
// and which thread to continue.
struct CodexLaunchConfig {
    QString codexPath;
    // The working folder of the run: the session's worktree, else the
    // repository.
    QString repo;
    QString model;
    SandboxMode sandbox = SandboxMode::workspaceWrite;
    WireAPI wireAPI = WireAPI::providerDefault;
    // Reaches the agent only through its environment.
    QString apiKey;
    // Read by the app-server engine only; an exec run passes no approval
    // setting.
    ApprovalPolicy approvalPolicy = ApprovalPolicy::onRequest;
    // Image files attached to the prompt.
    QStringList attachments;
    // Present: an exec run continues this agent thread.
    std::optional<QString> resumeThreadId;
    // "low", "medium", "high", "xhigh", or absent.
    std::optional<QString> reasoningEffort;
    // The model's advertised context window in tokens, when known.
    std::optional<qint64> contextWindow;

    bool operator==(const CodexLaunchConfig &) const = default;

    // The arguments (after the executable) of an exec run. The prompt is not
    // among them: the exec engine writes it to the agent's standard input.
    // No value when the configuration is refused (see launchProblem()).
    std::optional<QStringList> arguments(bool skipGitCheck) const;

    // Why this configuration must not reach the agent's command line, as a
    // sentence for the user; no value when it may. A model identifier or a
    // thread to resume that starts with "-" (it would be read as an option)
    // or holds control characters is refused.
    std::optional<QString> launchProblem() const;
};

// The parts of every agent start that do not depend on the session: the
// disabled features, the `-c` configuration overrides that make the gateway
// the agent's only model provider, the child's environment and the agent's
// private home folder.
class CodexConfig {
public:
    CodexConfig() = delete;

    // The agent features turned off on every start, in order.
    static const QStringList &disabledFeatures();
    // "--disable" and the feature name, for each disabled feature.
    static QStringList featureDisableArgs();

    // Pairs of "-c" and one override: the gateway as model provider, web
    // search off, the tool-output cap, the automatic-compaction limit and
    // scope, then the wire protocol (unless providerDefault), the reasoning
    // effort (when present and not empty) and the model catalog copy (when
    // there is one). Every text value is a TOML basic string, escaped.
    static QStringList providerArgs(WireAPI wireAPI, const std::optional<QString> &reasoningEffort,
                                    std::optional<qint64> contextWindow);

    // The automatic-compaction limit for a context window: 64000 when
    // unknown, 4000 up to 8001 tokens, else half the window but at most
    // 64000.
    static qint64 autoCompactTokenLimit(std::optional<qint64> contextWindow);

    // The gateway's address as the agent's provider base URL, ending in
    // "/v1": $BRENVALDIUM_BASE_URL when set, else the public gateway.
    static QString providerBaseURL();

    // The agent home, `agent-home` in the support folder (private to the
    // user). Every read makes sure the folder exists and that
    // `requirements.toml` holds exactly requirementsText(), rewriting it
    // (atomically) only when it differs. Errors are swallowed.
    static QString codexHome();
    // The exact content of the agent home's `requirements.toml`.
    static QByteArray requirementsText();

    // The agent home's copy of the bundled model catalog, refreshed
    // (atomically) when its bytes differ from the bundled file's, and left
    // untouched when they match. No value when the application bundles no
    // catalog or it cannot be read.
    static std::optional<QString> modelCatalogPath();
    // Where the bundled catalog is looked for: `model-catalog.json` in the
    // resource folder, which is the application's own folder unless
    // setResourceFolder() named another.
    static QString modelCatalogResourcePath();
    // Points the resource lookup at another folder (tests); an empty text
    // restores the application's folder.
    static void setResourceFolder(const QString &folder);

    // The child's environment: the user's (ChildEnvironment), with
    // BRENVALDIUM_API_KEY set to the key and CODEX_HOME to codexHome().
    static QProcessEnvironment environment(const QString &apiKey);

    // A TOML basic string (double-quoted) holding `text`, with quotes,
    // backslashes and control characters escaped.
    static QString tomlString(const QString &text);
};

} // namespace quelvar
