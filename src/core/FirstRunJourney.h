#pragma once

#include "core/ChatSessionInterface.h"

#include <QUuid>

#include <iterator>
#include <optional>

namespace quelvar {

// The logic behind the guided first task: choose a repository, run one task
// in an isolated worktree, review what changed, ship it. Holds no state.
class FirstRunJourney {
public:
    FirstRunJourney() = delete;

    enum class Stage { chooseRepository, firstTask, working, review, ship };

    // The stage the guide shows for the registered repositories and the
    // pinned session (or none).
    template <typename Repositories>
    static Stage stage(const Repositories &repositories, const ChatSessionInterface *session)
    {
        return stage(!std::empty(repositories), session);
    }
    static Stage stage(bool hasRepositories, const ChatSessionInterface *session);

    // Whether the pinned session may start its guided task now: only in an
    // isolated worktree that is ready, with a sandbox that may write to it.
    static bool canRunTask(const ChatSessionInterface *session);

    // The first session whose id is `id`, or a null value. `sessions` is any
    // list of pointers (raw or smart) to objects with an id().
    template <typename Sessions>
    static auto pinnedSession(const std::optional<QUuid> &id, const Sessions &sessions)
        -> std::remove_cvref_t<decltype(*std::begin(sessions))>
    {
        if (id) {
            for (const auto &session : sessions) {
                if (session && session->id() == *id)
                    return session;
            }
        }
        return nullptr;
    }
};

} // namespace quelvar
