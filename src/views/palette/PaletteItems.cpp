#include "views/palette/PaletteItems.h"

#include "core/FuzzyMatch.h"
#include "core/ShortModelName.h"
#include "core/Uuid.h"
#include "platform/FeedUpdater.h"
#include "state/AppModel.h"
#include "state/AppUpdater.h"
#include "state/ChatSession.h"
#include "views/InAppNotifications.h"
#include "views/MenuCommands.h"
#include "views/SessionDeletion.h"
#include "views/UpdateCheckResult.h"
#include "views/components/TextCache.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>

namespace quelvar {

namespace {

const QString separator = QStringLiteral(" \u00B7 ");
constexpr int normalizedKeyLimit = 40000;
constexpr qint64 averageKeyCost = 256; // bytes of a title and its key

std::optional<QString> hintOf(const QAction *action)
{
    if (!action || action->shortcut().isEmpty())
        return std::nullopt;
    return action->shortcut().toString(QKeySequence::NativeText);
}

// Normalizing is the costly part of building a table of thousands of
// sessions, and titles, paths and model names rarely change between builds.
QString searchKey(const QString &text)
{
    static TextCache<QString> cache(normalizedKeyLimit, normalizedKeyLimit * averageKeyCost);
    if (auto hit = cache.object(text))
        return *hit;
    QString key = FuzzyMatch::normalize(text);
    cache.insert(text, key, 2 * (text.size() + key.size()));
    return key;
}

PaletteItem makeItem(QString id, QString title, std::optional<QString> subtitle, QString icon,
                     std::optional<QString> hint, std::function<void()> run)
{
    PaletteItem item{std::move(id), std::move(title), std::move(subtitle), std::move(icon), std::move(hint),
                     std::move(run), QString(), std::nullopt};
    item.titleKey = searchKey(item.title);
    if (item.subtitle)
        item.subtitleKey = searchKey(*item.subtitle);
    return item;
}

// Why a check the user asked for cannot start now.
QString whyNoCheck(AppUpdater *updater)
{
    if (!updater || !updater->updater())
        return QStringLiteral("This copy of Quelvar has no update checker.");
    if (const auto *feed = qobject_cast<const FeedUpdater *>(updater->updater()); feed && feed->feed().isEmpty())
        return QStringLiteral("No update feed address is set, so there is nowhere to look for a newer version.");
    return QStringLiteral("A check for updates is already running. Try again when it has finished.");
}

} // namespace

void requestUserUpdateCheck(AppUpdater *updater, QWidget *window)
{
    if (updater && updater->canCheckForUpdates()) {
        updater->checkForUpdates();
        return;
    }
    showUpdateCheckResult(window, QCoreApplication::applicationVersion(), std::nullopt, whyNoCheck(updater));
}

QList<PaletteItem> paletteItems(const PaletteEnvironment &environment)
{
    QList<PaletteItem> items;
    if (!environment.app)
        return items;
    AppModel &app = *environment.app;
    const QPointer<AppModel> model(&app);
    const QPointer<AppUpdater> updater(environment.updater);
    const QPointer<MenuCommands> commands(environment.commands);
    const QPointer<QWidget> window = environment.window;
    MenuCommands *menu = environment.commands;

    items.reserve(app.sessions().size() + app.repositories().size() + 7);
    for (const std::shared_ptr<ChatSession> &session : app.sessions()) {
        const QUuid id = session->id();
        items.append(makeItem(QStringLiteral("session-") + uuidText(id), session->title(),
                              session->repo().name + separator + shortModelName(session->modelID()),
                              session->status() == SessionStatus::running
                                  ? QStringLiteral("bubble.left.and.text.bubble.right.fill")
                                  : QStringLiteral("bubble.left"),
                              std::nullopt, [model, id] {
                                  if (model)
                                      model->setSelectedSessionID(id);
                              }));
    }
    for (const Repository &repository : app.repositories()) {
        items.append(makeItem(QStringLiteral("new-") + uuidText(repository.id),
                              QStringLiteral("New Session in ") + repository.name, repository.path,
                              QStringLiteral("plus.bubble"), std::nullopt, [model, repository] {
                                  if (model)
                                      model->createSession(repository, model->isolateSessions(), true);
                              }));
    }
    items.append(makeItem(QStringLiteral("open-repo"), QStringLiteral("Open Repository…"),
                          QStringLiteral("Add a folder and start a session"), QStringLiteral("folder.badge.plus"),
                          hintOf(menu ? menu->openRepositoryAction() : nullptr), [model] {
                              if (!model)
                                  return;
                              // The folder dialog is modal: the model may be gone when it returns.
                              const auto repository = model->addRepositoryViaPanel();
                              if (model && repository)
                                  model->createSession(*repository, model->isolateSessions(), true);
                          }));
    if (const std::shared_ptr<ChatSession> selected = app.selectedSession()) {
        const QString title = selected->title();
        const QUuid id = selected->id();
        items.append(makeItem(QStringLiteral("rename-session"), QStringLiteral("Rename Session"), title,
                              QStringLiteral("pencil"), hintOf(menu ? menu->renameSessionAction() : nullptr),
                              [id] { InAppNotifications::center().postRenameSession(id); }));
        items.append(makeItem(QStringLiteral("fork-session"), QStringLiteral("Fork Session"), title,
                              QStringLiteral("arrow.triangle.branch"),
                              hintOf(menu ? menu->forkSessionAction() : nullptr), [model, selected] {
                                  // The entries as they are now, not as they were when the table was made.
                                  if (model)
                                      model->branch(*selected, selected->entries(), QStringLiteral("fork"));
                              }));
        items.append(makeItem(QStringLiteral("delete-session"), QStringLiteral("Delete Session"), title,
                              QStringLiteral("trash"), hintOf(menu ? menu->deleteSessionAction() : nullptr),
                              [model, selected, window] {
                                  if (model)
                                      requestSessionDelete(*model, selected, window);
                              }));
        if (!selected->entries().isEmpty()) {
            items.append(makeItem(QStringLiteral("copy-md"), QStringLiteral("Copy Session as Markdown"), title,
                                  QStringLiteral("doc.on.doc"), std::nullopt, [selected] {
                                      QGuiApplication::clipboard()->setText(selected->exportMarkdown());
                                  }));
        }
    }
    std::optional<QString> updateSubtitle;
    if (environment.updater && environment.updater->updateAvailable()) {
        // An update without a version text, or with an empty one, shows "?".
        const QString version = environment.updater->availableVersion().value_or(QString());
        updateSubtitle = QStringLiteral("Version %1 available").arg(version.isEmpty() ? QStringLiteral("?") : version);
    }
    items.append(makeItem(QStringLiteral("check-updates"), QStringLiteral("Check for Updates…"), updateSubtitle,
                          QStringLiteral("arrow.down.circle"), std::nullopt,
                          [updater, window] { requestUserUpdateCheck(updater, window); }));
    items.append(makeItem(QStringLiteral("settings"), QStringLiteral("Settings…"), std::nullopt,
                          QStringLiteral("gearshape"), hintOf(menu ? menu->settingsAction() : nullptr), [commands] {
                              if (commands && commands->openSettings)
                                  commands->openSettings();
                          }));
    return items;
}

QList<PaletteItem> filterPaletteItems(const QList<PaletteItem> &items, const QString &query)
{
    const QString key = FuzzyMatch::normalize(query);
    if (key.isEmpty())
        return items;
    std::vector<std::pair<int, qsizetype>> scored; // (score, position in table order)
    scored.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i) {
        const PaletteItem &item = items.at(i);
        std::optional<int> best = FuzzyMatch::scoreNormalized(key, item.titleKey);
        if (item.subtitleKey) {
            if (const auto score = FuzzyMatch::scoreNormalized(key, *item.subtitleKey); score && (!best || *score > *best))
                best = score;
        }
        if (best)
            scored.emplace_back(*best, i);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QList<PaletteItem> visible;
    visible.reserve(static_cast<qsizetype>(scored.size()));
    for (const auto &[score, index] : scored)
        visible.append(items.at(index));
    return visible;
}

} // namespace quelvar
