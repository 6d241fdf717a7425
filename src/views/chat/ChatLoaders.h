#pragma once

#include "core/AgentProfile.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quelvar {

class AppModel;
class ChatSession;
class MentionController;
class SlashController;

// What a chat screen does over its life besides drawing: when first shown it
// loads the repository's custom prompts, agent profiles and file list, warms
// the session's agent and honours a pending model-picker request; it reloads
// the three lists when the session moves to another repository; it follows
// the first-run guide's requests for its session; and when it goes it asks
// the session to end an idle agent after the cooldown.
//
// The lists are always read from the repository's own folder, also for a
// session working in a worktree. A result that arrives after its load was
// superseded, or after the screen went, is dropped; nothing is reported.
class ChatLoaders final : public QObject {
    Q_OBJECT
public:
    // The list of files offered to the "@" menu at most.
    static constexpr int fileLimit = 12000;

    struct Hooks {
        std::function<void(std::vector<AgentProfile>)> setAgentProfiles;
        std::function<void()> openModelPicker;
        std::function<void()> openGuidedChanges;
        std::function<void()> openGuidedShipCenter;
    };

    ChatLoaders(std::shared_ptr<ChatSession> session, AppModel &app, SlashController &slash,
                MentionController &mention, Hooks hooks, QObject *parent = nullptr);
    // Schedules the engine cooldown when the loaders had started.
    ~ChatLoaders() override;

    // The screen is shown: the first call starts the four loaders, later
    // calls do nothing.
    void start();
    bool started() const { return m_started; }

    // The user's own profiles folder; empty for ~/.codex/agents.
    void setUserAgentsFolder(QString folder) { m_userAgentsFolder = std::move(folder); }

private:
    void startRepositoryLoaders();
    void warmUp();
    QCoro::Task<> loadPrompts(quint64 generation, QString folder);
    QCoro::Task<> loadProfiles(quint64 generation, QString folder);
    QCoro::Task<> loadFiles(quint64 generation, QString folder);

    std::shared_ptr<ChatSession> m_session;
    AppModel &m_app;
    SlashController &m_slash;
    MentionController &m_mention;
    Hooks m_hooks;
    QString m_userAgentsFolder;
    bool m_started = false;
    std::optional<QUuid> m_repositoryKey;
    quint64 m_repositoryGeneration = 0;
};

} // namespace quelvar
