#pragma once

#include "core/Clock.h"
#include "core/Diff.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quelvar {

// Loads a repository's working-tree diff for a screen: off the GUI thread,
// with a time-out, publishing the parsed files and the state of the load.
// Each reload supersedes the one before: a result that arrives for an older
// load is dropped. GUI thread only.
//
// The loader is handed in, so this class knows nothing of Git; the Git-backed
// loader is GitDiffLoader (services/git/GitDiffLoader.h).
class DiffLoadCoordinator : public QObject {
    Q_OBJECT
public:
    struct Phase {
        enum class Kind { loading, loaded, failed };
        Kind kind = Kind::loading;
        // The sentence for the user when failed; empty otherwise.
        QString message;

        static Phase loading() { return {Kind::loading, {}}; }
        static Phase loaded() { return {Kind::loaded, {}}; }
        static Phase failed(QString message) { return {Kind::failed, std::move(message)}; }

        bool operator==(const Phase &) const = default;
    };

    // What a loader answers: the files, or a sentence saying why it could not
    // read them (a failure is never shown as "no changes").
    struct LoadResult {
        std::vector<FileDiff> files;
        std::optional<QString> failure;
    };

    // Runs on a worker thread of the utility queue; must be safe to call from
    // any thread, and several calls may overlap.
    using Loader = std::function<LoadResult(const QString &folder)>;
    using Completion = std::function<void(const std::vector<FileDiff> &files)>;

    static constexpr double defaultTimeout = 10.0;
    static const QString timeoutMessage;

    // `clock` runs the time-out; the current clock when absent.
    explicit DiffLoadCoordinator(Loader loader, double timeout = defaultTimeout, QObject *parent = nullptr,
                                 Clock *clock = nullptr);
    ~DiffLoadCoordinator() override;

    // The files of the last load that finished in time; the previous list
    // stays while a new load runs or after one fails.
    const std::vector<FileDiff> &files() const { return m_files; }
    Phase phase() const { return m_phase; }
    double timeout() const { return m_timeout; }

    // Starts a new load of `folder`. `onLoaded` is called once, on this
    // object's thread, only when this load finishes in time and is not
    // superseded, with the list just published in files().
    void reload(const QString &folder, Completion onLoaded = {});
    // Drops the files and any load under way (its result is never applied);
    // the phase is loaded, with nothing.
    void clear();

signals:
    // Every assignment of files(), even an equal list.
    void filesChanged();
    // Only when the phase really changes.
    void phaseChanged();

private:
    QCoro::Task<> runLoad(QString folder, std::uint64_t generation);
    void finish(LoadResult result, std::uint64_t generation);
    void failIfStillLoading(std::uint64_t generation);
    void setPhase(Phase phase);

    Loader m_loader;
    double m_timeout;
    Clock *m_clock;
    std::vector<FileDiff> m_files;
    Phase m_phase;
    std::uint64_t m_generation = 0;
    Clock::TimerId m_timer = 0;
    Completion m_completion;
};

} // namespace quelvar
