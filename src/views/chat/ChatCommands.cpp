/*
 * Carries out the slash commands that the application answers itself, for the session and view of
 * one chat screen. The two run methods turn a command identifier into work: they set view flags,
 * call the session or the application model, or pass on to a handler here. Handlers read the
 * session afresh on each call and post their answers into it as system notes. Commands that need
 * the agent fetch the API key and the runtime path first and post a note instead when either is
 * missing. Apart from its two references, the object keeps only the profile list between calls.
 */
#include "views/chat/ChatCommands.h"

#include "core/ShortModelName.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/chat/ChatView.h"
#include "views/chat/composer/ComposerSubmission.h"

#include <QClipboard>
#include <QGuiApplication>

namespace quelvar {

namespace {

using Flag = ChatView::Flag;

// The switch has no default case, so a compiler that checks enum switches can point out a mode
// added later. Until it gets a label, such a mode yields an empty string.
QString sandboxLabel(SandboxMode mode)
{
    switch (mode) {
    case SandboxMode::readOnly:
        return QStringLiteral("Read only");
    case SandboxMode::workspaceWrite:
        return QStringLiteral("Workspace write");
    case SandboxMode::dangerFullAccess:
        return QStringLiteral("Full access");
    }
    return QString();
}

QString sourceLabel(AgentProfile::Source source)
{
    switch (source) {
    case AgentProfile::Source::builtin:
        return QStringLiteral("built-in");
    case AgentProfile::Source::projectAgents:
        return QStringLiteral(".codex/agents");
    case AgentProfile::Source::userAgents:
        return QStringLiteral("~/.codex/agents");
    }
    return QString();
}

} // namespace

ChatCommands::ChatCommands(ChatView &view, ComposerSubmission &submission) : m_view(view), m_submission(submission)
{
}

void ChatCommands::note(const QString &text, const QString &symbol)
{
    m_view.session().postSystemNote(text, symbol);
}

void ChatCommands::runClient(SlashCommand::ClientID id, const QString &args)
{
    ChatSession &session = m_view.session();
    AppModel &app = m_view.app();
    switch (id) {
    case SlashCommand::ClientID::goal:
        handleGoal(args);
        break;
    // Compacting needs both the key and the runtime path. With either missing the session is left
    // alone and the note says what to add.
    case SlashCommand::ClientID::compact: {
        const std::optional<QString> apiKey = app.apiKey();
        const std::optional<QString> codexPath = app.resolvedCodexPath();
        if (apiKey && codexPath)
            session.compact(*apiKey, *codexPath);
        else
            note(QStringLiteral("Add an API key and agent runtime before compacting."), QStringLiteral("key"));
        break;
    }
    case SlashCommand::ClientID::fork:
        // The new session is selected, so the window moves to its screen.
        app.branch(session, session.entries(), QStringLiteral("fork"));
        break;
    case SlashCommand::ClientID::side:
        m_view.set(Flag::showSide, true);
        break;
    case SlashCommand::ClientID::agent:
        runAgent(args);
        break;
    }
}

void ChatCommands::runAction(SlashCommand::ActionID id)
{
    using A = SlashCommand::ActionID;
    switch (id) {
    case A::model:
        m_submission.pickModel();
        break;
    // This only ever sets its flag, so repeating the command does not close the diff. Changes and
    // terminal toggle instead: a second use flips them back.
    case A::diff:
        m_view.set(Flag::showDiff, true);
        break;
    case A::changes:
        m_view.toggle(Flag::showChanges);
        break;
    case A::terminal:
        m_view.toggle(Flag::showTerminal);
        break;
    case A::activity:
        // As the toolbar's activity button: the usage panel gives way, and
        // the list is opened, never closed.
        m_view.set(Flag::showContextDetail, false);
        m_view.set(Flag::showActivity, true);
        break;
    // The new session takes this session's repository, but whether it is isolated comes from the
    // application-wide setting.
    case A::newSession:
        m_view.app().createSession(m_view.session().repo(), m_view.app().isolateSessions(), true);
        break;
    case A::rename:
        m_view.beginRename();
        break;
    case A::copyLast:
        copyLastResponse();
        break;
    case A::status:
        postStatus();
        break;
    }
}

// A keyword counts only when it is the whole trimmed argument, in any letter case: "Pause" pauses,
// while "pause the build" becomes the text of a new goal. Only the comparison uses the lowered
// copy, so a goal keeps the case it was typed in.
void ChatCommands::handleGoal(const QString &args)
{
    ChatSession &session = m_view.session();
    const QString trimmed = args.trimmed();
    const QString word = trimmed.toLower();
    const QString target = QStringLiteral("target");
    if (trimmed.isEmpty()) {
        if (const std::optional<SessionGoal> &goal = session.goal()) {
            note(QStringLiteral("Current goal") + (goal->isPaused ? QStringLiteral(" (paused)") : QString())
                     + QStringLiteral(": ") + goal->text,
                 target);
        } else {
            note(QStringLiteral("No goal set. Use \u201C/goal <objective>\u201D to set one."), target);
        }
    } else if (word == QLatin1String("clear")) {
        session.clearGoal();
        note(QStringLiteral("Goal cleared."), target);
    } else if (word == QLatin1String("pause")) {
        session.setGoalPaused(true);
        note(QStringLiteral("Goal paused \u2014 it won't be sent with turns until resumed."),
             QStringLiteral("pause.circle"));
    } else if (word == QLatin1String("resume")) {
        session.setGoalPaused(false);
        note(QStringLiteral("Goal resumed."), QStringLiteral("play.circle"));
    } else {
        session.setGoal(trimmed);
        note(QStringLiteral("Goal set: ") + trimmed, target);
    }
}

// The checks go from name to profile to task and only then to the key and runtime path, so the
// roster, the unknown-name note and the usage hint also work before anything is configured. The
// session is asked to delegate only when all of them pass.
void ChatCommands::runAgent(const QString &args)
{
    // Only spaces separate: a tab or a line break keeps name and task together.
    const QString trimmed = args.trimmed();
    const qsizetype space = trimmed.indexOf(u' ');
    // With no space indexOf gives -1 and the whole text is the name. Otherwise the first space
    // splits: "reviewer  check tests" gives "reviewer" and, after the second trim has removed the
    // extra space, "check tests".
    const QString name = space < 0 ? trimmed : trimmed.left(space);
    const QString task = space < 0 ? QString() : trimmed.mid(space + 1).trimmed();
    if (name.isEmpty()) {
        postAgentRoster();
        return;
    }
    const std::optional<AgentProfile> profile = AgentProfile::named(m_agentProfiles, name);
    if (!profile) {
        QStringList names;
        for (const AgentProfile &p : m_agentProfiles)
            names << p.name;
        note(QStringLiteral("Unknown agent \u201C") + name + QStringLiteral("\u201D. Available: ")
                 + names.join(QStringLiteral(", ")),
             QStringLiteral("person.2"));
        return;
    }
    if (task.isEmpty()) {
        note(QStringLiteral("Describe a task: \u201C/agent ") + profile->name + QStringLiteral(" <task>\u201D. ")
                 + profile->description + u'.',
             QStringLiteral("person.2.badge.gearshape"));
        return;
    }
    AppModel &app = m_view.app();
    const std::optional<QString> apiKey = app.apiKey();
    const std::optional<QString> codexPath = app.resolvedCodexPath();
    if (!apiKey || !codexPath) {
        note(QStringLiteral("Add an API key and agent runtime in Settings to run subagents."), QStringLiteral("key"));
        return;
    }
    m_view.session().delegate(*profile, task, *apiKey, *codexPath);
}

// Writes one bullet a profile in list order, such as "• name — description (built-in)", below a
// usage line and a blank line.
void ChatCommands::postAgentRoster()
{
    QStringList lines;
    for (const AgentProfile &p : m_agentProfiles) {
        lines << QStringLiteral("\u2022 ") + p.name + QStringLiteral(" \u2014 ") + p.description + QStringLiteral(" (")
                     + sourceLabel(p.source) + u')';
    }
    note(QStringLiteral("Delegate with \u201C/agent <name> <task>\u201D.\n\n") + lines.join(u'\n'),
         QStringLiteral("person.2.badge.gearshape"));
}

void ChatCommands::copyLastResponse()
{
    const QList<TimelineEntry> &entries = m_view.session().entries();
    // Goes from the newest entry to the oldest. Entries of other kinds and replies without text
    // are passed over, so while the newest reply is still empty the one before it is copied.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        const auto *reply = it->as<AssistantEntry>();
        if (!reply || reply->text().isEmpty())
            continue;
        QClipboard *clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(reply->text());
        // Posting may change the list this loop walks, so the iterator must not be used again
        // after it; the return that follows sees to that.
        note(QStringLiteral("Copied the latest response."), QStringLiteral("doc.on.doc"));
        return;
    }
    note(QStringLiteral("No response to copy yet."), QStringLiteral("info.circle"));
}

QString ChatCommands::statusText(const ChatView &view)
{
    const ChatSession &session = view.session();
    QStringList lines{QStringLiteral("Model: ") + shortModelName(session.modelID()),
                      QStringLiteral("Sandbox: ") + sandboxLabel(session.sandbox())};
    if (session.branch())
        lines << QStringLiteral("Branch: ") + *session.branch();
    if (const std::optional<TokenUsage> &usage = session.usage()) {
        // A reported total wins. Without one the sum stands in only when both halves are known:
        // 1200 in and 300 out give 1500, while 1200 in alone leaves the line out.
        std::optional<qint64> tokens = usage->totalTokens;
        if (!tokens && usage->inputTokens && usage->outputTokens)
            tokens = *usage->inputTokens + *usage->outputTokens;
        if (tokens)
            lines << QStringLiteral("Tokens: ") + QString::number(*tokens);
    }
    if (session.goal())
        lines << QStringLiteral("Goal: ") + session.goal()->text;
    return lines.join(u'\n');
}

void ChatCommands::postStatus()
{
    note(statusText(m_view), QStringLiteral("info.circle"));
}

} // namespace quelvar
