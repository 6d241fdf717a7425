/*
 * Three coroutines each fetch one list for a repository folder and hand it to the slash
 * controller, the profile hook or the mention controller. They share a generation counter that is
 * raised before each round; a coroutine compares its own copy with it after waiting and delivers
 * only if they still match. Nothing loads before start(), and after it only a change to another
 * repository id begins a new round.
 */
#include "views/chat/ChatLoaders.h"

#include "core/BlockingWork.h"
#include "services/AgentProfileStore.h"
#include "services/CustomPromptLoader.h"
#include "services/git/GitService.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/shell/InAppNotifications.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"

#include <QPointer>

namespace quelvar {

ChatLoaders::ChatLoaders(std::shared_ptr<ChatSession> session, AppModel &app, SlashController &slash,
                         MentionController &mention, Hooks hooks, QObject *parent)
    : QObject(parent)
    , m_session(std::move(session))
    , m_app(app)
    , m_slash(slash)
    , m_mention(mention)
    , m_hooks(std::move(hooks))
{
    // A change before start() can be ignored, because start() reads the repository current at that
    // time. Comparing ids keeps a signal that leaves the repository the same from loading the
    // lists again.
    connect(m_session.get(), &ChatSession::repoChanged, this, [this] {
        if (m_started && m_repositoryKey != m_session->repo().id)
            startRepositoryLoaders();
    });
    // The notification center is shared, so its signals can concern another session; each handler
    // compares the id before it calls its hook.
    const QUuid id = m_session->id();
    connect(&InAppNotifications::center(), &InAppNotifications::openGuidedChanges, this,
            [this, id](const QUuid &sessionID) {
                if (sessionID == id && m_hooks.openGuidedChanges)
                    m_hooks.openGuidedChanges();
            });
    connect(&InAppNotifications::center(), &InAppNotifications::openGuidedShipCenter, this,
            [this, id](const QUuid &sessionID) {
                if (sessionID == id && m_hooks.openGuidedShipCenter)
                    m_hooks.openGuidedShipCenter();
            });
}

ChatLoaders::~ChatLoaders()
{
    if (m_started)
        m_session->scheduleEngineCooldown(ChatSession::engineIdleCooldown);
}

void ChatLoaders::start()
{
    if (m_started)
        return;
    m_started = true;
    startRepositoryLoaders();
    warmUp();
}

void ChatLoaders::startRepositoryLoaders()
{
    // A new generation drops whatever the earlier loads still bring back.
    const quint64 generation = ++m_repositoryGeneration;
    m_repositoryKey = m_session->repo().id;
    const QString folder = m_session->repo().path;
    loadPrompts(generation, folder);
    loadProfiles(generation, folder);
    loadFiles(generation, folder);
}

void ChatLoaders::warmUp()
{
    const std::optional<QString> apiKey = m_app.apiKey();
    const std::optional<QString> &codexPath = m_app.resolvedCodexPath();
    if (apiKey && codexPath)
        m_session->prewarm(*apiKey, *codexPath);
    m_app.sessionShown(m_session);
    if (m_app.pendingModelPickerSessionID() == m_session->id()) {
        // Cleared before the hook is looked at, so the request is used up even when no hook is
        // set.
        m_app.setPendingModelPickerSessionID(std::nullopt);
        if (m_hooks.openModelPicker)
            m_hooks.openModelPicker();
    }
}

QCoro::Task<> ChatLoaders::loadPrompts(quint64 generation, QString folder)
{
    // The job takes a copy of the folder and nothing of this object, since it runs on the utility
    // queue.
    auto job = [folder] { return CustomPromptLoader::loadSync(folder); };
    std::optional<std::vector<SlashCommand>> commands =
        co_await BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    if (!commands || generation != m_repositoryGeneration)
        co_return;
    m_slash.setCustomCommands(std::move(*commands));
}

QCoro::Task<> ChatLoaders::loadProfiles(quint64 generation, QString folder)
{
    // Unlike the other two loads, this one does not pass `this` along, so the object may be gone
    // when it resumes. The pointer must be tested before the generation, which is a member and
    // cannot be read after destruction.
    const QPointer<ChatLoaders> self(this);
    std::vector<AgentProfile> profiles = co_await AgentProfileStore::load(folder, m_userAgentsFolder);
    if (!self || generation != m_repositoryGeneration)
        co_return;
    if (m_hooks.setAgentProfiles)
        m_hooks.setAgentProfiles(std::move(profiles));
}

QCoro::Task<> ChatLoaders::loadFiles(quint64 generation, QString folder)
{
    auto job = [folder] { return GitService::listFiles(folder, fileLimit); };
    std::optional<QStringList> files =
        co_await BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    if (!files || generation != m_repositoryGeneration)
        co_return;
    m_mention.setFiles(std::move(*files));
}

} // namespace quelvar
