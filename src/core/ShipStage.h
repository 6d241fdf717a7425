#pragma once

#include "core/RawEnum.h"
#include "core/SessionWorkState.h"

#include <QString>

#include <array>
#include <optional>

namespace quelvar {

// The steps from reviewed changes to a pull request.
enum class ShipStage { review, commit, push, pullRequest };

template <>
struct RawEnumTable<ShipStage> {
    static constexpr std::array cases{
        RawCase{ShipStage::review, "review"},
        RawCase{ShipStage::commit, "commit"},
        RawCase{ShipStage::push, "push"},
        RawCase{ShipStage::pullRequest, "pullRequest"},
    };
};

// A repository's state for shipping.
struct ShipReadiness {
    bool isGitRepository = false;
    std::optional<QString> branch;
    std::optional<QString> remote;   // the remote to push to
    std::optional<QString> upstream; // the current branch's upstream
    qint64 changedFileCount = 0;     // files with uncommitted changes
    qint64 commitsAhead = 0;         // commits the remote side lacks
    bool githubCLIAvailable = false;

    bool operator==(const ShipReadiness &) const = default;
};

// The next step: with changed files, commit once reviewed (ready) and review
// before; else push when there is no remote or commits are ahead; else a
// pull request when an upstream is set; else push.
ShipStage recommendedShipStage(const ShipReadiness &readiness, SessionWorkState::ReviewState reviewState);

} // namespace quelvar
