/*
 * Finds the codex executable and its version for the model, through service functions that can be
 * replaced one by one. resolveCodex() marks each request with a new token in m_runtimeResolveID;
 * the slow work runs on a utility queue, and an answer is applied only if its token is still the
 * current one. Full searches are limited in number, with one waiting place that holds the latest
 * request.
 */
#include "state/AppModel.h"

#include "core/BlockingWork.h"
#include "core/Uuid.h"
#include "services/CodexLocator.h"

#include <QFileInfo>
#include <QPointer>

namespace quelvar {

namespace {

// The services installed by a live ScopedServices, if any.
std::optional<AppModel::Services> &servicesOverride()
{
    static std::optional<AppModel::Services> installed;
    return installed;
}

// Fills only the empty members, so an override may replace a single function and keep the real
// ones for the rest.
AppModel::Services withRealServices(AppModel::Services s)
{
    if (!s.bundledCodexCandidates)
        s.bundledCodexCandidates = [] { return CodexLocator::bundledCandidates(); };
    if (!s.isExecutableFile) {
        s.isExecutableFile = [](const QString &path) {
            const QFileInfo info(path);
            return info.isFile() && info.isExecutable();
        };
    }
    if (!s.locateCodex)
        s.locateCodex = [](const std::optional<QString> &overridePath) { return CodexLocator::resolve(overridePath); };
    if (!s.codexVersion)
        s.codexVersion = [](const QString &path) { return CodexLocator::version(path); };
    if (!s.fetchModels)
        s.fetchModels = [](bool functionCallingOnly) { return BrenvaldiumAPI::fetchModels(functionCallingOnly); };
    if (!s.fetchPricing)
        s.fetchPricing = [](QString modelID) { return BrenvaldiumAPI::fetchPricing(std::move(modelID)); };
    return s;
}

using SearchResult = std::pair<std::optional<QString>, std::optional<QString>>;

} // namespace

AppModel::Services AppModel::standardServices()
{
    // The override is read at this call; a ScopedServices made or ended later does not change a
    // set already returned.
    return withRealServices(servicesOverride().value_or(Services{}));
}

void AppModel::setServices(Services services)
{
    m_services = withRealServices(std::move(services));
}

// The earlier override is saved before the body replaces it, so scopes can nest. They must end in
// reverse order, or an outer one's services would be put back wrongly.
AppModel::ScopedServices::ScopedServices(Services services) : m_previous(servicesOverride())
{
    servicesOverride() = std::move(services);
}

AppModel::ScopedServices::~ScopedServices()
{
    servicesOverride() = std::move(m_previous);
}

bool AppModel::codexAvailable() const
{
    // The path alone is not enough: during a new check the one found earlier is still set, while
    // the status is already `checking`.
    return m_runtimeStatus == RuntimeStatus::ready && m_resolvedCodexPath && !m_resolvedCodexPath->isEmpty();
}

void AppModel::resolveCodex()
{
    const QUuid token = newUuid();
    // From here on, probes and searches still running for an earlier request are out of date and
    // their answers are dropped.
    m_runtimeResolveID = token;
    setRuntimeStatus(RuntimeStatus::checking);

    // The stored text exactly: an override with blanks is tried as it is.
    if (!m_codexPathOverride.isEmpty()) {
        // With an override set, the bundled candidates are not tried here; the text goes to
        // locateCodex as it stands.
        startFullSearch(token, m_codexPathOverride);
        return;
    }

    // A copy shipped with the application is taken at once, without running
    // it; only its version text arrives later.
    for (const QString &candidate : m_services.bundledCodexCandidates()) {
        if (!m_services.isExecutableFile(candidate))
            continue;
        setResolvedCodexPath(candidate);
        setRuntimeStatus(RuntimeStatus::ready);
        // Runs beside the full searches and takes none of their slots.
        probeBundledVersion(token, candidate);
        return;
    }
    startFullSearch(token, std::nullopt);
}

QCoro::Task<> AppModel::probeBundledVersion(QUuid token, QString path)
{
    QPointer<AppModel> self(this);
    // The function and path are copied into the job, so the worker never reads the model, which
    // may change or go away meanwhile.
    auto probe = [versionOf = m_services.codexVersion, path] { return versionOf(path); };
    auto probing = BlockingWork::run(BlockingWork::utilityQueue(), std::move(probe));
    std::optional<QString> version = co_await probing;
    if (!self || self->m_runtimeResolveID != token)
        co_return;
    self->setCodexVersion(std::move(version));
}

void AppModel::startFullSearch(QUuid token, std::optional<QString> overridePath)
{
    // A search waiting for a slot is superseded by this newer one.
    if (m_runtimeSearchesRunning >= maxConcurrentRuntimeSearches) {
        // Replaces whatever was waiting: with every slot taken, requests B and then C leave only C
        // to run.
        m_waitingRuntimeSearch.emplace(token, std::move(overridePath));
        return;
    }
    ++m_runtimeSearchesRunning;
    runFullSearch(token, std::move(overridePath));
}

QCoro::Task<> AppModel::runFullSearch(QUuid token, std::optional<QString> overridePath)
{
    QPointer<AppModel> self(this);
    auto search = [locate = m_services.locateCodex, versionOf = m_services.codexVersion,
                   overridePath]() -> SearchResult {
        std::optional<QString> path = locate(overridePath);
        std::optional<QString> version;
        // A path without a version still counts as found; only the version text is then missing.
        if (path)
            version = versionOf(*path);
        return {std::move(path), std::move(version)};
    };
    auto searching = BlockingWork::run(BlockingWork::utilityQueue(), std::move(search));
    SearchResult result = co_await searching;
    if (!self)
        co_return;

    // Done before the token is compared, because an outdated search must give back its slot too;
    // otherwise later searches would wait for good.
    --self->m_runtimeSearchesRunning;
    if (self->m_runtimeResolveID == token) {
        const bool found = result.first.has_value();
        self->setResolvedCodexPath(std::move(result.first));
        self->setCodexVersion(found ? std::move(result.second) : std::nullopt);
        // Set last, so that whoever reacts to the new status finds the path and version already in
        // place.
        self->setRuntimeStatus(found ? RuntimeStatus::ready : RuntimeStatus::unavailable);
    }

    // A waiting search starts only while it is still the newest.
    if (auto waiting = std::exchange(self->m_waitingRuntimeSearch, std::nullopt)) {
        // The waiting place is emptied first and this search's slot is free by now. A waiting
        // request goes stale when a later resolveCodex() took a bundled copy, and is then dropped.
        if (waiting->first == self->m_runtimeResolveID)
            self->startFullSearch(waiting->first, std::move(waiting->second));
    }
}

} // namespace quelvar
