/*
 * Builds the palette's rows from the current application state and ranks them against what the
 * user types. Building pays for normalization up front: `makeItem` stores the search keys in the
 * row, taken from a per-thread memo, so `PaletteFilter` has only the query left to normalize
 * before scoring. `setItems` comes before `filter`, and the positions `filter` returns are valid
 * for that table until the next `setItems`. The rows' callbacks run later, when the objects they
 * act on may be gone, so they hold guarded pointers, shared pointers or copies.
 */
#include "views/palette/PaletteItems.h"

#include "core/FuzzyMatch.h"
#include "core/ShortModelName.h"
#include "platform/FeedUpdater.h"
#include "state/AppModel.h"
#include "state/AppUpdater.h"
#include "state/ChatSession.h"
#include "views/shell/InAppNotifications.h"
#include "views/shell/MenuCommands.h"
#include "views/shell/SessionDeletion.h"
#include "views/shell/UpdateCheckResult.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <numeric>

namespace quelvar {

namespace {

const QString separator = QStringLiteral(" \u00B7 ");
constexpr qsizetype normalizedKeyLimit = 40000;

// No hint for a null action, which is what callers pass when there are no menu commands, nor for
// one without a shortcut. The text is taken when the table is built, so a shortcut changed later
// shows up with the next table.
std::optional<QString> hintOf(const QAction *action)
{
    if (!action || action->shortcut().isEmpty())
        return std::nullopt;
    return action->shortcut().toString(QKeySequence::NativeText);
}

// Normalizing is the costly part of building a table of thousands of
// sessions, and titles, paths and model names rarely change between builds.
// The table is built on one thread (the GUI thread); the memo is per thread.
QString searchKey(const QString &text)
{
    thread_local QHash<QString, QString> memo;
    if (const auto found = memo.constFind(text); found != memo.cend())
        return *found;
    // Dropping the whole memo at the limit bounds its memory without tracking the age of entries;
    // the cost is normalizing the texts again as they come up. Callers get a copy of the string,
    // so clearing does not touch keys already stored in items.
    if (memo.size() >= normalizedKeyLimit)
        memo.clear();
    return *memo.insert(text, FuzzyMatch::normalize(text));
}

// A caller that already has the subtitle's key passes it as `subtitleKey` to save a lookup per
// row; it must be the normalized form of `subtitle`, since the filter scores against it unchecked.
PaletteItem makeItem(QString id, QString title, std::optional<QString> subtitle, QString icon,
                     std::optional<QString> hint, std::function<void()> run,
                     std::optional<QString> subtitleKey = std::nullopt)
{
    PaletteItem item{std::move(id), std::move(title), std::move(subtitle), std::move(icon), std::move(hint),
                     std::move(run), QString(), std::move(subtitleKey)};
    // Read from `item`, not from the parameters: those have been moved from.
    item.titleKey = searchKey(item.title);
    if (item.subtitle && !item.subtitleKey)
        item.subtitleKey = searchKey(*item.subtitle);
    return item;
}

// `prefix` followed by the identifier as `uuidText` writes it, made in one
// allocation: a table of thousands of sessions makes one per row.
QString idText(QLatin1StringView prefix, const QUuid &id)
{
    // The text is 32 hex digits and 4 hyphens, hence the 36 above: with the prefix "new-" the
    // string has 40 characters. It starts uninitialized, so the loops below have to write every
    // position.
    static constexpr char digits[] = "0123456789ABCDEF";
    const QByteArray bytes = id.toRfc4122();
    QString text(prefix.size() + 36, Qt::Uninitialized);
    QChar *out = text.data();
    for (QChar c : prefix)
        *out++ = c;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = u'-';
        // The cast to unsigned keeps a byte above 0x7F from becoming a negative index. 0x3F, for
        // instance, gives 3 from the high half and F from the low half.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        *out++ = QLatin1Char(digits[byte >> 4]);
        *out++ = QLatin1Char(digits[byte & 0xF]);
    }
    return text;
}

// Why a check the user asked for cannot start now.
QString whyNoCheck(AppUpdater *updater)
{
    // The reasons are tried in order and the last one is reached by elimination, so this is meant
    // to be called only after `canCheckForUpdates()` has said no or the updater is null.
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
    // The callbacks capture these guarded pointers instead of the raw ones: each becomes null when
    // its object is destroyed, and the callback then does nothing or copes with the null.
    const QPointer<AppModel> model(&app);
    const QPointer<AppUpdater> updater(environment.updater);
    const QPointer<MenuCommands> commands(environment.commands);
    const QPointer<QWidget> window = environment.window;
    MenuCommands *menu = environment.commands;

    // Seven is the number of fixed rows at most: open, rename, fork, delete, copy, updates and
    // settings.
    items.reserve(app.sessions().size() + app.repositories().size() + 7);
    // Many sessions share a repository and a model: their subtitle is made once.
    struct Subtitle {
        QString text;
        QString key;
    };
    QHash<std::pair<QString, QString>, Subtitle> subtitles;
    for (const std::shared_ptr<ChatSession> &session : app.sessions()) {
        const QUuid id = session->id();
        const std::pair<QString, QString> source(session->repo().name, session->modelID());
        // Looked up by repository name and model identifier together, so a hit saves shortening
        // the model name, joining the text and looking up its key. The iterator is used only until
        // the end of this pass, before another insert could invalidate it.
        auto subtitle = subtitles.constFind(source);
        if (subtitle == subtitles.cend()) {
            const QString text = source.first + separator + shortModelName(source.second);
            subtitle = subtitles.insert(source, Subtitle{text, searchKey(text)});
        }
        items.append(makeItem(idText(QLatin1StringView("session-"), id), session->title(), subtitle->text,
                              session->status() == SessionStatus::running
                                  ? QStringLiteral("bubble.left.and.text.bubble.right.fill")
                                  : QStringLiteral("bubble.left"),
                              std::nullopt,
                              [model, id] {
                                  // Selects by identifier, so this row does not keep its session
                                  // alive.
                                  if (model)
                                      model->setSelectedSessionID(id);
                              },
                              subtitle->key));
    }
    for (const Repository &repository : app.repositories()) {
        items.append(makeItem(idText(QLatin1StringView("new-"), repository.id),
                              QStringLiteral("New Session in ") + repository.name, repository.path,
                              QStringLiteral("plus.bubble"), std::nullopt, [model, repository] {
                                  // The repository is a copy made with the table, while the
                                  // isolation setting is read when the item runs.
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
    // With no session selected, none of these rows exist. They act on the session that was
    // selected when the table was built, even if the selection has moved on by the time one runs.
    if (const std::shared_ptr<ChatSession> selected = app.selectedSession()) {
        const QString title = selected->title();
        const QUuid id = selected->id();
        items.append(makeItem(QStringLiteral("rename-session"), QStringLiteral("Rename Session"), title,
                              QStringLiteral("pencil"), hintOf(menu ? menu->renameSessionAction() : nullptr),
                              [id] { InAppNotifications::center().postRenameSession(id); }));
        // Holding the shared pointer keeps the session valid for as long as the item or a copy of
        // it exists.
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
        // Decided when the table is built; the Markdown itself is exported when the item runs.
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
                              // `openSettings` is tested separately because the commands object
                              // can exist before anything has been assigned to it.
                              if (commands && commands->openSettings)
                                  commands->openSettings();
                          }));
    return items;
}

namespace {

// Whether every item `previous` rejects is rejected by `key` as well: `key`
// goes on from `previous` at a character boundary (a mark after it would
// change its last character).
bool narrows(const QString &previous, const QString &key)
{
    // An empty previous key never counts, and a key that was edited anywhere but at its end fails
    // the prefix test; both lead to scoring the full table.
    if (previous.isEmpty() || !key.startsWith(previous))
        return false;
    // The same key again: the items kept last time are exactly the ones that can match.
    if (key.size() == previous.size())
        return true;
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, key);
    characters.setPosition(previous.size());
    return characters.isAtBoundary();
}

} // namespace

void PaletteFilter::setItems(QList<PaletteItem> items)
{
    m_items = std::move(items);
    // Kept positions refer to the old table, so forgetting the key is what stops the next query
    // from reading them against the new one.
    m_key.reset();
    m_kept.clear();
}

std::vector<qsizetype> PaletteFilter::filter(const QString &query)
{
    const QString key = FuzzyMatch::normalize(query);
    if (key.isEmpty()) {
        // Keeps everything without scoring. `m_kept` is not refilled here, so the key has to go,
        // or the next query could narrow from an outdated set.
        m_key.reset();
        std::vector<qsizetype> all(static_cast<size_t>(m_items.size()));
        std::iota(all.begin(), all.end(), qsizetype(0));
        return all;
    }
    // Typing "se" after "s" scores only what "s" kept; deleting back to "s" does not extend "se"
    // and scores the whole table again.
    const bool narrowing = m_key && narrows(*m_key, key);
    std::vector<std::pair<int, qsizetype>> scored; // (score, position in table order)
    const auto score = [&](qsizetype i) {
        const PaletteItem &item = m_items.at(i);
        // An item counts with the better of its two scores, not their sum: 4 for the title and 7
        // for the subtitle give 7. One matching text is enough to keep it.
        std::optional<int> best = FuzzyMatch::scoreNormalized(key, item.titleKey);
        if (item.subtitleKey) {
            if (const auto s = FuzzyMatch::scoreNormalized(key, *item.subtitleKey); s && (!best || *s > *best))
                best = s;
        }
        if (best)
            scored.emplace_back(*best, i);
    };
    if (narrowing) {
        scored.reserve(m_kept.size());
        for (qsizetype i : m_kept)
            score(i);
    } else {
        scored.reserve(static_cast<size_t>(m_items.size()));
        for (qsizetype i = 0; i < m_items.size(); ++i)
            score(i);
    }
    m_key = key;
    // Saved before the sort, so the positions stay in table order. The next narrowed query then
    // visits items in that order, and ties come out the same as after a full scan.
    m_kept.resize(scored.size());
    std::transform(scored.begin(), scored.end(), m_kept.begin(), [](const auto &s) { return s.second; });
    // Stability keeps ties in table order: scores 5, 9, 5 at positions 0, 1, 2 rank as 1, 0, 2.
    std::stable_sort(scored.begin(), scored.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<qsizetype> ranked(scored.size());
    std::transform(scored.begin(), scored.end(), ranked.begin(), [](const auto &s) { return s.second; });
    return ranked;
}

QList<PaletteItem> filterPaletteItems(const QList<PaletteItem> &items, const QString &query)
{
    // A fresh filter has no previous key, so this one-off form scores the whole table.
    PaletteFilter filter;
    filter.setItems(items);
    QList<PaletteItem> visible;
    for (qsizetype i : filter.filter(query))
        visible.append(items.at(i));
    return visible;
}

} // namespace quelvar
