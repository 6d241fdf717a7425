#pragma once

#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

namespace quelvar {

// Finds a working copy of the `codex` agent: the configured path, then the
// copies shipped beside the application, then the usual install places, then
// whatever `which` finds on PATH. A copy works when it is an executable file
// and `codex --version` exits 0. Probes run through Shell with the default
// limit and block the calling thread; the async forms run them on Shell's
// worker pool.
class CodexLocator {
public:
    // What the candidate list is built from; tests hand in their own.
    struct Places {
        QString resourcesDir; // the application's folder; empty for none
        QString homeDir;
        QString whichPath = QStringLiteral("/usr/bin/which");
    };
    // The running application's places: its executable's folder and $HOME.
    static Places systemPlaces();

    // "runtime/codex" and "agent/codex" in the resources folder, or nothing.
    static QStringList bundledCandidates(const Places &places = systemPlaces());
    // The bundled copies, then the usual install places on this system.
    static QStringList candidates(const Places &places = systemPlaces());

    // The path to use, or nothing. An empty or absent override counts as
    // none; an override that does not work is passed over.
    static std::optional<QString> resolve(const std::optional<QString> &overridePath,
                                          const Places &places = systemPlaces());
    static std::optional<QString> resolve(const std::optional<QString> &overridePath, const QStringList &candidates,
                                          const QString &whichPath);
    // True when `path` is an executable file and `path --version` exits 0.
    // Blocks while the probe runs.
    static bool works(const QString &path);
    // The agent's trimmed `--version` output (possibly empty), or nothing
    // when it does not exit 0.
    static std::optional<QString> version(const QString &path);

    static QCoro::Task<std::optional<QString>> resolveAsync(std::optional<QString> overridePath,
                                                            Places places = systemPlaces());
    static QCoro::Task<std::optional<QString>> versionAsync(QString path);
};

} // namespace quelvar
