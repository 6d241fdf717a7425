#include "core/DiffLoadCoordinator.h"

#include "core/BlockingWork.h"

namespace quelvar {

const QString DiffLoadCoordinator::timeoutMessage =
    QStringLiteral("The repository did not return a diff in time. Check the repository and try again.");

DiffLoadCoordinator::DiffLoadCoordinator(Loader loader, double timeout, QObject *parent, Clock *clock)
    : QObject(parent), m_loader(std::move(loader)), m_timeout(timeout), m_clock(clock ? clock : Clock::current())
{
}

DiffLoadCoordinator::~DiffLoadCoordinator()
{
    if (m_timer)
        m_clock->cancel(m_timer);
}

void DiffLoadCoordinator::reload(const QString &folder, Completion onLoaded)
{
    const std::uint64_t generation = ++m_generation;
    m_completion = std::move(onLoaded);
    setPhase(Phase::loading());

    // The previous load's time-out can no longer matter.
    if (m_timer)
        m_clock->cancel(m_timer);
    m_timer = m_clock->schedule(seconds(m_timeout), this, [this, generation] {
        m_timer = 0;
        failIfStillLoading(generation);
    });

    runLoad(folder, generation);
}

void DiffLoadCoordinator::clear()
{
    ++m_generation;
    m_completion = {};
    if (m_timer) {
        m_clock->cancel(m_timer);
        m_timer = 0;
    }
    m_files.clear();
    emit filesChanged();
    setPhase(Phase::loaded());
}

QCoro::Task<> DiffLoadCoordinator::runLoad(QString folder, std::uint64_t generation)
{
    // The job and its task are named locals: temporaries inside a co_await
    // expression are not reliably destroyed once by every compiler we build
    // with.
    auto job = [loader = m_loader, folder] {
        if (!loader)
            return LoadResult{{}, QStringLiteral("No diff loader is set up.")};
        return loader(folder);
    };
    // The loader is never cancelled; when this object is gone by the time it
    // returns, the result is dropped without touching it.
    auto task = BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    std::optional<LoadResult> result = co_await task;
    if (!result)
        co_return;
    finish(std::move(*result), generation);
}

void DiffLoadCoordinator::finish(LoadResult result, std::uint64_t generation)
{
    if (generation != m_generation || m_phase.kind != Phase::Kind::loading)
        return;
    if (m_timer) {
        m_clock->cancel(m_timer);
        m_timer = 0;
    }
    if (result.failure) {
        m_completion = {};
        setPhase(Phase::failed(*result.failure));
        return;
    }
    m_files = std::move(result.files);
    emit filesChanged();
    setPhase(Phase::loaded());
    Completion completion = std::exchange(m_completion, {});
    if (completion)
        completion(m_files);
}

void DiffLoadCoordinator::failIfStillLoading(std::uint64_t generation)
{
    if (generation != m_generation || m_phase.kind != Phase::Kind::loading)
        return;
    m_completion = {};
    setPhase(Phase::failed(timeoutMessage));
}

void DiffLoadCoordinator::setPhase(Phase phase)
{
    if (phase == m_phase)
        return;
    m_phase = std::move(phase);
    emit phaseChanged();
}

} // namespace quelvar
