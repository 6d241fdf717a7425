/*
 * Turns the composer's draft into an effect on the session: a command run through a hook, a prompt
 * sent, or a prompt queued. The draft and its attachments live in the session, so each operation
 * reads them there and writes the result back. Menu choices only prepare the draft, apart from
 * actions, which run at once; submit() later parses that draft again. A model change, including
 * one made by the auto-router, leads to clampEffortToModel().
 */
#include "views/chat/composer/ComposerSubmission.h"

#include "core/Mention.h"
#include "core/ModelRouter.h"
#include "core/ShortModelName.h"
#include "services/AttachmentIntake.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/chat/composer/ComposerInputs.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"

#include <QFileDialog>

#include <algorithm>
#include <variant>

namespace quelvar {

namespace {

// ComposerText::commandHint() looks for the same text to choose its hint, so the two must stay
// equal.
const QString placeholder = QStringLiteral("$ARGUMENTS");

// Joins several lambdas into one visitor for std::visit. A command kind that no lambda accepts
// fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The text of a command that becomes a prompt, none for the others.
std::optional<QString> promptTemplate(const SlashCommand::Kind &kind)
{
    if (const auto *t = std::get_if<SlashCommand::PromptTemplate>(&kind))
        return t->templateText;
    if (const auto *c = std::get_if<SlashCommand::Custom>(&kind))
        return c->templateText;
    return std::nullopt;
}

} // namespace

// The result points into `models`, so it holds only while that list lives and is not changed.
const BrenvaldiumModel *ComposerSubmission::catalogModel(const QList<BrenvaldiumModel> &models, const QString &id)
{
    const auto it = std::find_if(models.begin(), models.end(), [&](const BrenvaldiumModel &m) { return m.id == id; });
    return it == models.end() ? nullptr : &*it;
}

ComposerSubmission::ComposerSubmission(ChatSession &session, AppModel &app, SlashController &slash,
                                       MentionController &mention, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_app(app)
    , m_slash(slash)
    , m_mention(mention)
{
    connect(&m_session, &ChatSession::modelIDChanged, this, &ComposerSubmission::clampEffortToModel);
}

// Every placeholder is replaced: "Check $ARGUMENTS" with " a.cpp " gives "Check a.cpp", and with
// no arguments "Check ". Without a placeholder, "Explain" with "loops" gives "Explain", a blank
// line, then "loops".
QString ComposerSubmission::expandTemplate(const QString &templateText, const QString &args)
{
    const QString trimmed = args.trimmed();
    if (templateText.contains(placeholder)) {
        QString expanded = templateText;
        return expanded.replace(placeholder, trimmed);
    }
    if (trimmed.isEmpty())
        return templateText;
    return templateText + QStringLiteral("\n\n") + trimmed;
}

void ComposerSubmission::submit()
{
    if (const auto parsed = SlashParser::command(m_session.draft())) {
        if (const auto client = SlashRegistry::clientID(parsed->name)) {
            // Cleared before the hook runs, so a draft the hook sets is not wiped afterwards.
            m_session.setDraft(QString());
            if (runClient)
                runClient(*client, parsed->args);
            return;
        }
        // A slash name found in neither lookup falls through and is sent as ordinary text.
        if (const auto command = SlashRegistry::command(parsed->name, m_slash.commandList())) {
            if (const auto *action = std::get_if<SlashCommand::Action>(&command->kind())) {
                m_session.setDraft(QString());
                if (runAction)
                    runAction(action->id);
                return;
            }
            // A custom command named like a client command is never reached
            // by typing: the client command won above.
            const std::optional<QString> templateText = promptTemplate(command->kind());
            // Neither an action nor a template: nothing runs and the draft stays.
            if (!templateText)
                return;
            // The expanded text goes into the draft itself, so if a check below stops the
            // submission, the composer holds the full prompt and no longer the typed command.
            m_session.setDraft(expandTemplate(*templateText, parsed->args));
        }
    }

    // The key and agent path are required even when the prompt would only be queued.
    const std::optional<QString> apiKey = m_app.apiKey();
    if (!apiKey) {
        m_session.postSystemNote(
            QStringLiteral("Quelvar couldn't read your API key. Re-save it in Settings, then try again."),
            QStringLiteral("key.fill"));
        return;
    }
    const std::optional<QString> codexPath = m_app.resolvedCodexPath();
    if (!codexPath) {
        m_session.postSystemNote(
            QStringLiteral("The bundled agent runtime isn't ready. Check Settings, then try again."),
            QStringLiteral("wrench.and.screwdriver.fill"));
        return;
    }
    // Read again because a template may have replaced the draft above. Attachments without text
    // are not sent.
    const QString text = m_session.draft().trimmed();
    if (text.isEmpty())
        return;
    const QList<QUrl> attachments = m_session.draftAttachments();
    if (m_session.status() == SessionStatus::running) {
        m_session.enqueue(text, attachments);
    } else {
        // Routing comes before send() so that the turn starts with the chosen model, and is
        // skipped once a thread exists. Its note stays even if the prompt is then refused.
        if (m_session.autoRoute() && !m_session.threadId())
            runAutoRouter(text);
        // A refused prompt (the session says why) stays in the composer.
        if (!m_session.send(text, attachments, *apiKey, *codexPath))
            return;
    }
    // Reached only after queueing or an accepted send, so a failed attempt loses neither text nor
    // images.
    m_session.setDraft(QString());
    m_session.setDraftAttachments({});
}

void ComposerSubmission::runAutoRouter(const QString &prompt)
{
    const QList<BrenvaldiumModel> &models = m_app.models();
    const std::vector<BrenvaldiumModel> catalog(models.begin(), models.end());
    const ModelRouter::Decision decision = ModelRouter::route(prompt, catalog, m_app.selectedModelID());
    // An unchanged choice skips the setter but still gets the note below.
    if (decision.modelID != m_session.modelID())
        m_session.setModelID(decision.modelID);
    m_session.postSystemNote(QStringLiteral("Auto-router picked %1 — %2")
                                 .arg(shortModelName(decision.modelID), decision.reason),
                             QStringLiteral("wand.and.stars"));
}

void ComposerSubmission::acceptSlash(const SlashCommand &chosen)
{
    // A copy: the chosen row may live in a menu that closing rebuilds.
    const SlashCommand command = chosen;
    m_slash.close();
    // Kinds that need arguments leave "/name " in the draft, with the trailing space ready for
    // typing; submit() expands them later.
    const QString named = QStringLiteral("/") + command.name() + u' ';
    std::visit(Overloaded{
                   [&](const SlashCommand::Action &action) {
                       m_session.setDraft(QString());
                       if (runAction)
                           runAction(action.id);
                   },
                   [&](const SlashCommand::Client &) { m_session.setDraft(named); },
                   [&](const SlashCommand::PromptTemplate &t) {
                       // Here takesArgs decides, not the placeholder. Without arguments the full
                       // template is shown for editing, any placeholder removed.
                       m_session.setDraft(t.takesArgs ? named : expandTemplate(t.templateText, QString()));
                   },
                   [&](const SlashCommand::Custom &c) {
                       // Custom commands have no such flag: the placeholder alone decides.
                       m_session.setDraft(c.templateText.contains(placeholder) ? named : c.templateText);
                   },
               },
               command.kind());
}

// With "see @ma" and the path "src/main.cpp" the draft becomes "see src/main.cpp ". If no token is
// found the draft is unchanged, but the menu still closes.
void ComposerSubmission::acceptMention(const QString &path)
{
    const QString draft = m_session.draft();
    if (const auto token = MentionParser::token(draft)) {
        QString next = draft;
        next.replace(token->start, token->length, path + u' ');
        m_session.setDraft(next);
    }
    m_mention.close();
}

void ComposerSubmission::pickModel()
{
    if (m_session.threadId() || m_session.status() == SessionStatus::running)
        return;
    if (showModelPicker)
        showModelPicker();
}

void ComposerSubmission::addAttachments(QWidget *parent)
{
    auto *dialog = new QFileDialog(parent, attachDialogTitle());
    dialog->setObjectName(QStringLiteral("composer.attachDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Attach"));
    QStringList patterns;
    for (const QString &extension : AttachmentIntake::imageExtensions())
        patterns << QStringLiteral("*.") + extension;
    // Sorted so the filter text does not depend on the order of the extensions: png and jpg give
    // "Images (*.jpg *.png)".
    patterns.sort();
    dialog->setNameFilter(QStringLiteral("Images (%1)").arg(patterns.join(u' ')));
    // The dialog belongs to `parent` and stays open after this method returns, so it may outlive
    // this object; the guarded pointer turns a late accept into a no-op.
    const QPointer<ComposerSubmission> self(this);
    connect(dialog, &QFileDialog::accepted, dialog, [self, dialog] {
        if (self)
            self->addAttachmentFiles(dialog->selectedUrls());
    });
    dialog->open();
}

void ComposerSubmission::addAttachmentFiles(const QList<QUrl> &urls)
{
    QList<QUrl> attachments = m_session.draftAttachments();
    for (const QUrl &url : urls) {
        // Tested against the growing list, so a file repeated within `urls` is also added once.
        if (!url.isLocalFile() || !AttachmentIntake::isImage(url) || attachments.contains(url))
            continue;
        attachments.append(url);
    }
    m_session.setDraftAttachments(attachments);
}

void ComposerSubmission::clampEffortToModel()
{
    const BrenvaldiumModel *model = catalogModel(m_app.models(), m_session.modelID());
    m_session.setAdvertisedContextWindow(model ? model->maxInputTokens : std::nullopt);
    if (const auto effort = m_session.reasoningEffort()) {
        // An unknown model yields an empty list, so any chosen effort is cleared. With no effort
        // set there is nothing to check.
        const std::vector<ReasoningEffort> levels = ComposerInputs::of(m_app, m_session).supportedEfforts;
        if (std::find(levels.begin(), levels.end(), *effort) == levels.end())
            m_session.setReasoningEffort(std::nullopt);
    }
}

} // namespace quelvar
