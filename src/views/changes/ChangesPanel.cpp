/*
 * Builds the widgets of a session's diff panel and keeps them in step with a loader, the session
 * and the review comment store. A load begins when the panel is shown, on request, or after a
 * session change; its result arrives in loaded(), which prunes the expanded paths and calls
 * refresh(). From there content() picks the page, and the header, totals and feedback area are
 * redrawn from current state. The build functions must have run before the first refresh, since
 * the refresh functions use their widgets without null checks. Expansion lives in m_expanded
 * rather than in the rows, because rows come and go as the list scrolls.
 */
#include "views/changes/ChangesPanel.h"

#include "services/git/GitDiffLoader.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/changes/ChangesFileList.h"
#include "views/changes/CommitSheet.h"
#include "views/changes/FileDiffRow.h"
#include "views/changes/ReviewCommentStore.h"
#include "views/changes/ReviewTextField.h"
#include "views/changes/StatusBadge.h"
#include "views/components/Divider.h"
#include "views/components/Pill.h"
#include "views/components/SymbolIcon.h"
#include "views/components/ThemedPalette.h"
#include "views/components/WorkspaceNoticeView.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/Spinner.h"
#include "platform/FileManager.h"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QShowEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int headerPaddingH = 14;
constexpr int headerPaddingV = 11;
constexpr int headerSpacing = 8;
constexpr int summaryPaddingH = 14;
constexpr int summaryPaddingV = 8;
constexpr int summarySpacing = 10;
constexpr int countSpacing = 6;
constexpr int stateSpacing = 10;
constexpr int statePadding = 24;
constexpr int stateSymbolSize = 30;
constexpr int headerSymbolSize = 13;
constexpr int statSegments = 5;
constexpr int feedbackSpacing = 8;
constexpr int feedbackPaddingH = 14;
constexpr int feedbackPaddingV = 10;
constexpr int feedbackRowSpacing = 10;
constexpr qreal feedbackTintOpacity = 0.06;
constexpr int feedbackSymbolSize = 11;
// The floor for the content area: buildContent() starts from it, and fitContentHeight() goes above
// it for a taller state page but never below.
constexpr int contentMinimumHeight = 72;

// U+2212, the real minus sign rather than the ASCII hyphen; deletionsText() puts it in front of
// the count.
const QChar minusSign(0x2212);

// The feedback area's tinted ground.
class TintedArea : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        // The temporary painter is destroyed at the end of this statement, so painting on the
        // widget has ended before the event handler returns.
        QPainter(this).fillRect(rect(), Theme::color(ColorRole::accent, feedbackTintOpacity));
    }
};

// Stacks the items in a page of their own, centred vertically by equal stretches above and below.
// The page has no parent yet; buildContent() hands it to the stacked widget, which then owns it.
QWidget *centredColumn(const QList<QWidget *> &items)
{
    auto *page = new QWidget;
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(statePadding, statePadding, statePadding, statePadding);
    column->setSpacing(stateSpacing);
    column->addStretch(1);
    for (QWidget *item : items) {
        // A wrapped label takes the whole width and centres its lines: an
        // aligned item would get the height of its unwrapped width.
        auto *label = qobject_cast<QLabel *>(item);
        if (label && label->wordWrap())
            column->addWidget(item);
        else
            column->addWidget(item, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    return page;
}

// Word wrap matters beyond the look: centredColumn() tests for it to decide how to place the
// label, and it makes the page's height depend on its width, which fitContentHeight() takes into
// account.
ThemedLabel *centredText(const QString &text, ColorRole role, const QFont &font)
{
    auto *label = new ThemedLabel(text, role, font);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    return label;
}

} // namespace

// m_notice is computed from *m_session, so m_session must stay declared before it in the class. An
// empty `loader` falls back to the Git loader. Nothing is loaded here: the closing refresh() shows
// the initial state, and showEvent() starts the first load.
ChangesPanel::ChangesPanel(std::shared_ptr<ChatSession> session, AppModel &app, std::function<void()> onClose,
                           QWidget *parent, DiffLoadCoordinator::Loader loader, Clock *clock)
    : QWidget(parent), m_session(std::move(session)), m_app(app), m_onClose(std::move(onClose)),
      m_loader(std::make_unique<DiffLoadCoordinator>(loader ? std::move(loader) : gitDiffLoader(),
                                                     DiffLoadCoordinator::defaultTimeout, nullptr, clock)),
      m_notice(WorkspaceNotice::of(*m_session))
{
    setObjectName(QStringLiteral("changes.panel"));
    setAccessibleName(tr("Changes"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget;
    buildHeader(header);
    column->addWidget(header);
    column->addWidget(new Divider);
    column->addWidget(buildSummary());
    m_summaryDivider = new Divider;
    column->addWidget(m_summaryDivider);
    column->addWidget(buildContent(), 1);
    m_feedbackDivider = new Divider;
    column->addWidget(m_feedbackDivider);
    column->addWidget(buildFeedback());

    // Either signal leads to a full refresh, as the page shown depends on the phase and on the
    // file list together.
    connect(m_loader.get(), &DiffLoadCoordinator::phaseChanged, this, [this] { refresh(); });
    connect(m_loader.get(), &DiffLoadCoordinator::filesChanged, this, [this] { refresh(); });
    ChatSession *s = m_session.get();
    // A hidden panel skips the reload, because showEvent() loads afresh when it is next shown.
    connect(s, &ChatSession::changedFileCountChanged, this, [this] {
        if (isVisible())
            reload();
    });
    connect(s, &ChatSession::branchChanged, this, [this] { refreshHeader(); });
    connect(s, &ChatSession::workspaceStateChanged, this, [this] { workspaceChanged(); });
    connect(s, &ChatSession::workStateChanged, this, [this] { refreshHeader(); });
    // A turn starting or ending changes whether reverts and commits are allowed and what the send
    // button's tooltip says; the file list itself is left as it is.
    connect(s, &ChatSession::statusChanged, this, [this] {
        refreshRevertAllowed();
        refreshFeedback();
    });
    // The three signals must share one member pointer type, or the braced list would not compile.
    for (auto signal : {&AppModel::hasKeyChanged, &AppModel::runtimeStatusChanged, &AppModel::resolvedCodexPathChanged})
        connect(&m_app, signal, this, [this] { refreshFeedback(); });
    ReviewCommentStore &store = ReviewCommentStore::of(m_app);
    // The store serves the whole application, so changes for other sessions are dropped by id.
    // Rows not built at this moment need no update: makeRow() reads their comments from the store
    // when they are created.
    connect(&store, &ReviewCommentStore::changed, this, [this](const QUuid &id) {
        if (id != m_session->id())
            return;
        for (FileDiffRow *row : m_list->rows()) {
            std::vector<DiffComment> mine;
            for (const DiffComment &c : comments())
                if (c.filePath == row->file().path)
                    mine.push_back(c);
            row->setComments(mine);
        }
        refreshFeedback();
    });
    refresh();
}

// The dialogs and the sheet are children: they go with the panel.
ChangesPanel::~ChangesPanel() = default;

void ChangesPanel::buildHeader(QWidget *header)
{
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(headerPaddingH, headerPaddingV, headerPaddingH, headerPaddingV);
    row->setSpacing(headerSpacing);
    row->addWidget(new SymbolIcon(QStringLiteral("plus.forwardslash.minus"), int(Fonts::size(TextStyle::caption)) + 2,
                                  ColorRole::textSecondary));
    row->addWidget(new ThemedLabel(tr("Changes"), ColorRole::textPrimary, Fonts::style(TextStyle::body, QFont::DemiBold)));
    m_branch = new Pill(QString(), QString(), ColorRole::textTertiary);
    row->addWidget(m_branch);
    row->addStretch(1);

    m_markReviewed = new QPushButton(tr("Mark Reviewed"));
    m_markReviewed->setObjectName(QStringLiteral("changes.mark-reviewed"));
    // Keeps Enter from pressing this button should the panel ever sit inside a dialog.
    m_markReviewed->setAutoDefault(false);
    connect(m_markReviewed, &QPushButton::clicked, this, [this] { markReviewed(); });
    row->addWidget(m_markReviewed);

    // Appends to the row as it creates, so the order of the calls below is the order of the
    // buttons from left to right.
    const auto symbolButton = [&](const QString &symbol, ColorRole role, const QString &help) {
        auto *button = new SymbolButton(symbol, headerSymbolSize, role, help);
        row->addWidget(button);
        return button;
    };
    m_commit = symbolButton(QStringLiteral("checkmark.circle"), ColorRole::accent, tr("Commit changes"));
    connect(m_commit, &QAbstractButton::clicked, this, [this] { openCommitSheet(); });
    m_expandAll = symbolButton(QStringLiteral("arrow.down.right.and.arrow.up.left"), ColorRole::textSecondary,
                               tr("Expand all files"));
    connect(m_expandAll, &QAbstractButton::clicked, this, [this] { toggleExpandAll(); });
    m_refresh = symbolButton(QStringLiteral("arrow.clockwise"), ColorRole::textSecondary, tr("Refresh"));
    connect(m_refresh, &QAbstractButton::clicked, this, [this] { reload(); });
    m_reveal = symbolButton(QStringLiteral("folder"), ColorRole::textSecondary, tr("Show in File Manager"));
    connect(m_reveal, &QAbstractButton::clicked, this,
            [this] { FileManager::shared().showFolder(m_session->workingURL().toLocalFile()); });
    m_close = symbolButton(QStringLiteral("xmark"), ColorRole::textSecondary, tr("Close"));
    connect(m_close, &QAbstractButton::clicked, this, [this] {
        // The close callback may be empty, and calling an empty std::function would throw.
        if (m_onClose)
            m_onClose();
    });
}

QWidget *ChangesPanel::buildSummary()
{
    m_summary = new QWidget;
    auto *row = new QHBoxLayout(m_summary);
    row->setContentsMargins(summaryPaddingH, summaryPaddingV, summaryPaddingH, summaryPaddingV);
    row->setSpacing(summarySpacing);
    m_summaryLabel = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::caption, QFont::Medium));
    row->addWidget(m_summaryLabel);
    row->addStretch(1);
    // refresh() replaces the stat bar with a new one; this holder keeps its place between the
    // label and the counts.
    m_statHolder = new QWidget;
    auto *statLayout = new QHBoxLayout(m_statHolder);
    statLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_statHolder);
    auto *counts = new QHBoxLayout;
    counts->setSpacing(countSpacing);
    const QFont countFont = Fonts::monospacedDigits(Fonts::style(TextStyle::caption, QFont::DemiBold));
    m_plus = new ThemedLabel(QString(), ColorRole::success, countFont);
    m_minus = new ThemedLabel(QString(), ColorRole::danger, countFont);
    counts->addWidget(m_plus);
    counts->addWidget(m_minus);
    row->addLayout(counts);
    return m_summary;
}

QWidget *ChangesPanel::buildContent()
{
    m_content = new QStackedWidget;
    // Short of room the content keeps a couple of rows, not the height of
    // its tallest state: the header, the summary and the feedback stay whole.
    m_content->setMinimumHeight(contentMinimumHeight);

    auto *spinner = new Spinner(18);
    spinner->setAccessibleName(tr("Loading changes"));
    m_loading = centredColumn({spinner});

    auto *failedTitle = new ThemedLabel(tr("Couldn\u2019t load changes"), ColorRole::textPrimary,
                                        Fonts::style(TextStyle::callout, QFont::Medium));
    // Starts empty; refresh() fills it with the message of the loader's phase, and
    // failureMessage() reads it back from here.
    m_failure = centredText(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::caption));
    m_tryAgain = new QPushButton(tr("Try again"));
    makeProminent(m_tryAgain);
    connect(m_tryAgain, &QPushButton::clicked, this, [this] { reload(); });
    m_failed = centredColumn(
        {new SymbolIcon(QStringLiteral("exclamationmark.triangle"), stateSymbolSize, ColorRole::warning), failedTitle,
         m_failure, m_tryAgain});

    m_empty = centredColumn(
        {new SymbolIcon(QStringLiteral("checkmark.seal"), stateSymbolSize, ColorRole::textTertiary),
         new ThemedLabel(tr("No changes yet"), ColorRole::textSecondary, Fonts::style(TextStyle::callout)),
         centredText(tr("Edits the agent makes will show here as a diff."), ColorRole::textTertiary,
                     Fonts::style(TextStyle::caption))});

    // The list asks the panel for both rows and expansion, so a path whose row does not exist
    // still has a known state in m_expanded.
    m_list = new ChangesFileList([this](const FileDiff &file) { return makeRow(file); },
                                 [this](const QString &path) { return m_expanded.contains(path); });
    m_noticeView = new WorkspaceNoticeView;
    // The casts give the braced list a single element type, QWidget *, without which the loop
    // would not compile. Adding a page also makes the stack its parent.
    for (QWidget *page : {m_loading, m_failed, m_empty, static_cast<QWidget *>(m_list), static_cast<QWidget *>(m_noticeView)})
        m_content->addWidget(page);
    return m_content;
}

QWidget *ChangesPanel::buildFeedback()
{
    m_feedback = new TintedArea;
    m_feedback->setObjectName(QStringLiteral("changes.feedback"));
    auto *column = new QVBoxLayout(m_feedback);
    column->setContentsMargins(feedbackPaddingH, feedbackPaddingV, feedbackPaddingH, feedbackPaddingV);
    column->setSpacing(feedbackSpacing);
    m_note = new ReviewTextField(1, 4);
    m_note->setFont(Fonts::style(TextStyle::callout));
    m_note->setPlaceholderText(tr("Overall feedback (optional) \u2014 anything not tied to a specific line\u2026"));
    m_note->setAccessibleName(tr("Overall feedback"));
    // The stored note is put in before textChanged is connected below, so filling the field does
    // not write the same text back to the store.
    m_note->setPlainText(generalNote());
    m_note->setOnSubmit([this] { sendFeedback(); });
    // Each edit goes straight to the store, so the note outlives this panel and generalNote()
    // returns what was typed.
    connect(m_note, &QPlainTextEdit::textChanged, this,
            [this] { ReviewCommentStore::of(m_app).setNote(m_session->id(), m_note->toPlainText()); });
    column->addWidget(m_note);

    auto *row = new QHBoxLayout;
    row->setSpacing(feedbackRowSpacing);
    row->addWidget(new SymbolIcon(QStringLiteral("text.bubble"), feedbackSymbolSize, ColorRole::textSecondary));
    m_count = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::caption, QFont::Medium));
    row->addWidget(m_count);
    row->addStretch(1);
    // A plain text button, small and faint beside the send button.
    m_discard = new QPushButton(tr("Discard"));
    m_discard->setObjectName(QStringLiteral("changes.feedback.discard"));
    m_discard->setFlat(true);
    m_discard->setAutoDefault(false);
    m_discard->setFont(Fonts::style(TextStyle::caption));
    setThemedPaletteColor(m_discard, QPalette::ButtonText, ColorRole::textTertiary);
    m_discard->setCursor(Qt::PointingHandCursor);
    m_discard->setToolTip(tr("Drop the queued comments without sending"));
    connect(m_discard, &QPushButton::clicked, this, [this] { discardFeedback(); });
    row->addWidget(m_discard);
    m_send = new QPushButton(tr("Send feedback"));
    m_send->setFont(Fonts::style(TextStyle::caption, QFont::DemiBold));
    // Filled in the accent, white on it in both schemes.
    m_send->setIcon(Symbols::tintedIcon(QStringLiteral("paperplane.fill"), feedbackSymbolSize, QColor(Qt::white)));
    makeProminent(m_send);
    connect(m_send, &QPushButton::clicked, this, [this] { sendFeedback(); });
    row->addWidget(m_send);
    column->addLayout(row);
    return m_feedback;
}

// Called by the list whenever a row has to exist, which can be more than once for the same path.
// The actions capture the path by value because `file` is a reference that need not outlive this
// call.
FileDiffRow *ChangesPanel::makeRow(const FileDiff &file)
{
    FileDiffRow::Actions actions;
    const QString path = file.path;
    // Looks the file up at the moment of the click, so the revert is asked for with the loader's
    // current diff and not the one the row was made from. If the path is no longer listed, nothing
    // happens.
    actions.onRevert = [this, path] {
        for (const FileDiff &f : m_loader->files())
            if (f.path == path)
                requestRevert(f);
    };
    actions.onRevertHunk = [this, path](const QString &header, const QStringList &lines) {
        requestRevertHunk(HunkTarget{path, header, lines});
    };
    actions.onAddComment = [this, path](const DiffSelection &selection, const QString &text) {
        ReviewCommentStore::of(m_app).add(m_session->id(), path, selection, text);
    };
    actions.onDeleteComment = [this](const DiffComment &comment) {
        ReviewCommentStore::of(m_app).remove(m_session->id(), comment.id);
    };
    // The row has already changed itself here, so only the panel's record is updated. The header
    // follows because its expand button shows whether every file is open.
    actions.onExpandedChange = [this, path](bool expanded) {
        if (expanded)
            m_expanded.insert(path);
        else
            m_expanded.remove(path);
        refreshHeader();
    };
    // A new row must be given its queued comments here, since the store's changed signal reaches
    // only the rows that exist when it fires.
    std::vector<DiffComment> mine;
    for (const DiffComment &c : comments())
        if (c.filePath == path)
            mine.push_back(c);
    auto *row = new FileDiffRow(file, m_expanded.contains(path), mine, std::move(actions));
    // A row created in the middle of a turn has to start with its reverts disabled;
    // refreshRevertAllowed() will not visit it until the next change.
    row->setRevertEnabled(!turnRunning(), waitForTurn);
    return row;
}

// Works out the notice afresh first. With a notice there is no folder to read, so the files and
// the loaded folder are dropped and no load starts.
void ChangesPanel::reload()
{
    m_notice = WorkspaceNotice::of(*m_session);
    if (m_notice) {
        m_loader->clear();
        m_loadedFolder.clear();
        refresh();
        return;
    }
    const QString folder = m_session->workingURL().toLocalFile();
    // The folder is captured by value and recorded before loaded() runs, so m_loadedFolder names
    // the folder that was actually read, even if the session's folder has changed in the meantime.
    m_loader->reload(folder, [this, folder](const std::vector<FileDiff> &files) {
        m_loadedFolder = folder;
        loaded(files);
    });
}

void ChangesPanel::workspaceChanged()
{
    // A confirmation or the commit sheet was about files of the folder
    // shown until now.
    if (m_dialog)
        m_dialog->close();
    // Both pointers are QPointers and turn null when their window is destroyed, so these tests
    // hold however it was closed before.
    if (m_sheet)
        m_sheet->reject();
    m_loader->clear();
    m_loadedFolder.clear();
    m_notice = WorkspaceNotice::of(*m_session);
    // A hidden panel just refreshes to its cleared state; the load waits for showEvent().
    if (!m_notice && isVisible())
        reload();
    else
        refresh();
}

QString ChangesPanel::actionFolder() const
{
    if (WorkspaceNotice::of(*m_session))
        return {};
    // With files loaded from /a while the session now works in /b, the result is empty, so an
    // action confirmed against the old list cannot run in the new folder. Before the first load
    // m_loadedFolder is empty, which gives the same result.
    const QString folder = m_session->workingURL().toLocalFile();
    return folder == m_loadedFolder ? folder : QString();
}

void ChangesPanel::loaded(const std::vector<FileDiff> &files)
{
    QSet<QString> paths;
    for (const FileDiff &file : files)
        paths.insert(file.path);
    // Forgets paths that are no longer listed: with a and b expanded and a new list of b and c,
    // only b stays. A file that vanishes and later returns therefore starts collapsed.
    m_expanded.intersect(paths);
    refresh();
    // The folder may have changed since the session last counted its files
    // (an edit outside any turn): the count, and the toolbar's title with
    // it, catches up with what the panel now lists. A count that changes
    // reloads the panel once more; an unchanged one ends there.
    m_session->refreshRepoMeta();
}

// The set is updated first, because the list asks it for the state of files that have no row. The
// layout is then done at once instead of on the next event-loop turn, so positions are right when
// this returns.
void ChangesPanel::setExpanded(const QString &path, bool expanded)
{
    if (expanded)
        m_expanded.insert(path);
    else
        m_expanded.remove(path);
    if (FileDiffRow *row = m_list->rowFor(path))
        row->setExpanded(expanded);
    m_list->relayoutNow();
    refreshHeader();
}

bool ChangesPanel::allFilesExpanded() const
{
    const auto &files = m_loader->files();
    // std::all_of is true for an empty range, so without this test an empty list would count as
    // fully expanded.
    if (files.empty())
        return false;
    return std::all_of(files.begin(), files.end(), [this](const FileDiff &f) { return m_expanded.contains(f.path); });
}

void ChangesPanel::toggleExpandAll()
{
    // Must be decided before the set is cleared, since it reads that set. With two of three files
    // open this is false and all three open; with three of three it is true and they all close.
    const bool collapse = allFilesExpanded();
    m_expanded.clear();
    if (!collapse)
        for (const FileDiff &file : m_loader->files())
            m_expanded.insert(file.path);
    // Only the rows built near the view move; the others are made in their
    // new state when they come near.
    for (FileDiffRow *row : m_list->rows())
        row->setExpanded(m_expanded.contains(row->file().path), Motion::allFilesDisclosure);
    m_list->relayoutNow();
    refreshHeader();
}

int ChangesPanel::totalAdditions() const
{
    int total = 0;
    for (const FileDiff &file : m_loader->files())
        total += file.additions;
    return total;
}

int ChangesPanel::totalDeletions() const
{
    int total = 0;
    for (const FileDiff &file : m_loader->files())
        total += file.deletions;
    return total;
}

// Read from the store on each call with no copy kept in the panel, which is why the panel listens
// to the store's changed signal.
const std::vector<DiffComment> &ChangesPanel::comments() const
{
    return ReviewCommentStore::of(m_app).review(m_session->id()).comments;
}

QString ChangesPanel::generalNote() const
{
    return ReviewCommentStore::of(m_app).review(m_session->id()).note;
}

QString ChangesPanel::summaryText() const
{
    // One file gives "1 file changed", three give "3 files changed". Zero would give "0 files
    // changed", but refresh() hides the summary bar then.
    const int n = int(m_loader->files().size());
    return QStringLiteral("%1 file%2 changed").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

QString ChangesPanel::additionsText() const
{
    return totalAdditions() > 0 ? QStringLiteral("+%1").arg(totalAdditions()) : QString();
}

// Twelve deletions give the minus sign followed by 12; none give an empty string, and refresh()
// hides the label too.
QString ChangesPanel::deletionsText() const
{
    return totalDeletions() > 0 ? QString(minusSign) + QString::number(totalDeletions()) : QString();
}

QString ChangesPanel::commentCountText() const
{
    const int n = int(comments().size());
    return QStringLiteral("%1 review comment%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"));
}

// The order of the tests is the priority. A notice wins over whatever the loader reports, then
// loading and failure win over any files it still holds; the file list decides only between empty
// and list.
ChangesPanel::Content ChangesPanel::content() const
{
    if (m_notice)
        return m_notice->preparing ? Content::preparing : Content::unavailable;
    const DiffLoadCoordinator::Phase phase = m_loader->phase();
    if (phase.kind == DiffLoadCoordinator::Phase::Kind::loading)
        return Content::loading;
    if (phase.kind == DiffLoadCoordinator::Phase::Kind::failed)
        return Content::failed;
    return m_loader->files().empty() ? Content::empty : Content::list;
}

QString ChangesPanel::failureMessage() const
{
    return m_failure->text();
}

QString ChangesPanel::workspaceNoticeText() const
{
    return m_notice ? m_notice->title + u'\n' + m_notice->detail : QString();
}

QMessageBox *ChangesPanel::openDialog() const
{
    return m_dialog;
}

CommitSheet *ChangesPanel::commitSheet() const
{
    return m_sheet;
}

FileDiffRow *ChangesPanel::rowFor(const QString &path) const
{
    return m_list->rowFor(path);
}

bool ChangesPanel::turnRunning() const
{
    return m_session->status() == SessionStatus::running;
}

// Redraws the panel from current state and can be called at any time. It changes no files and
// starts no load, so the loader's signals can call it without setting off another load.
void ChangesPanel::refresh()
{
    const Content shown = content();
    m_failure->setText(m_loader->phase().message);
    switch (shown) {
    case Content::loading: m_content->setCurrentWidget(m_loading); break;
    case Content::failed: m_content->setCurrentWidget(m_failed); break;
    case Content::empty: m_content->setCurrentWidget(m_empty); break;
    case Content::list: m_content->setCurrentWidget(m_list); break;
    case Content::preparing:
    case Content::unavailable: m_content->setCurrentWidget(m_noticeView); break;
    }
    if (m_notice)
        m_noticeView->setNotice(*m_notice);
    // Comes after the page is switched and its texts are set, because the height is measured on
    // the current page with its present text.
    fitContentHeight();
    // While loading, the list keeps the rows it had. In the other states it takes the loader's
    // files, and an empty vector leaves it with no files.
    if (shown != Content::loading)
        m_list->setFiles(m_loader->files());

    const bool summary = shown != Content::loading && !m_loader->files().empty();
    m_summary->setVisible(summary);
    m_summaryDivider->setVisible(summary);
    m_summaryLabel->setText(summaryText());
    // The bar gets its numbers through its constructor, so it is replaced rather than updated.
    // Deleting a widget also takes it out of its layout, and on the first call the pointer is
    // null, which delete accepts.
    delete m_statBar;
    m_statBar = new DiffStatBar(totalAdditions(), totalDeletions(), statSegments);
    m_statHolder->layout()->addWidget(m_statBar);
    m_plus->setText(additionsText());
    m_plus->setVisible(totalAdditions() > 0);
    m_minus->setText(deletionsText());
    m_minus->setVisible(totalDeletions() > 0);
    refreshHeader();
    refreshFeedback();
}

void ChangesPanel::refreshHeader()
{
    const std::optional<QString> &branch = m_session->branch();
    m_branch->setVisible(branch.has_value());
    if (branch) {
        // A missing path and an empty one both mean the session has no worktree of its own; that
        // picks the icon and tint of the branch pill.
        const bool ownWorktree = m_session->worktreePath() && !m_session->worktreePath()->isEmpty();
        m_branch->setText(*branch);
        m_branch->setSystemImage(ownWorktree ? QStringLiteral("arrow.triangle.branch")
                                             : QStringLiteral("point.3.connected.trianglepath.dotted"));
        m_branch->setTint(ownWorktree ? ThemeColor(ColorRole::accentSecondary) : ThemeColor(ColorRole::textTertiary));
    }
    const bool files = !m_loader->files().empty();
    // Without its own folder the session offers nothing that would reach
    // one: no refresh of another folder, no file manager on the checkout.
    m_refresh->setVisible(!m_notice);
    m_reveal->setVisible(!m_notice);
    m_markReviewed->setVisible(files);
    m_commit->setVisible(files);
    m_expandAll->setVisible(files);
    m_markReviewed->setEnabled(m_session->workState().reviewState != SessionWorkState::ReviewState::ready);
    // The button describes what the next click does, using the same test as toggleExpandAll(), so
    // the two cannot disagree.
    const bool all = allFilesExpanded();
    const QString symbol =
        all ? QStringLiteral("arrow.up.left.and.arrow.down.right") : QStringLiteral("arrow.down.right.and.arrow.up.left");
    m_expandAll->setSymbol(symbol, all ? tr("Collapse all files") : tr("Expand all files"));
    refreshRevertAllowed();
}

// Reverts and commits are held back while the agent's turn runs, with waitForTurn as the
// explanation. Just the rows that exist are visited; makeRow() applies the same rule to later
// ones.
void ChangesPanel::refreshRevertAllowed()
{
    const bool allowed = !turnRunning();
    m_commit->setEnabled(allowed);
    m_commit->setToolTip(allowed ? tr("Commit changes") : waitForTurn);
    if (allowed && m_sheet)
        m_sheet->setNotice(QString());
    for (FileDiffRow *row : m_list->rows())
        row->setRevertEnabled(allowed, waitForTurn);
}

void ChangesPanel::refreshFeedback()
{
    const bool queued = !comments().empty();
    // The area depends on queued comments alone: a note without any comment does not bring it up.
    m_feedback->setVisible(queued);
    m_feedbackDivider->setVisible(queued);
    m_count->setText(commentCountText());
    // Typing reaches the store first, so the texts then match and the field is left alone; setting
    // it again would move the cursor and lose the undo history. When they differ, the blocker
    // stops textChanged from writing the text back.
    if (m_note->toPlainText() != generalNote()) {
        const QSignalBlocker block(m_note);
        m_note->setPlainText(generalNote());
    }
    m_send->setEnabled(m_app.canStartAgentTurn());
    m_send->setToolTip(turnRunning() ? tr("Queues after the current turn") : tr("Send the comments to the agent"));
}

void ChangesPanel::fitContentHeight()
{
    // The list scrolls: a couple of rows will do. A state (loading, failed,
    // no changes, the notice) is a few lines that only read whole.
    int least = contentMinimumHeight;
    QWidget *page = m_content->currentWidget();
    // Width is zero until the panel has been laid out, and a wrapped text has no useful height
    // then; the floor applies until resizeEvent() calls again.
    if (page != m_list && width() > 0) {
        const int needed = page->hasHeightForWidth() ? page->heightForWidth(width()) : page->minimumSizeHint().height();
        // A page needing 180 px gets 180, one needing 50 still gets 72, and the list always gets
        // 72.
        least = std::max(least, needed);
    }
    // A new minimum makes the surrounding layout run again, which can resize the panel and lead
    // back here; skipping equal values lets that settle.
    if (m_content->minimumHeight() != least)
        m_content->setMinimumHeight(least);
}

void ChangesPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A narrower panel wraps the text of a state page into more lines, so the least height has to
    // be worked out again for the new width.
    fitContentHeight();
}

void ChangesPanel::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Theme::color(ColorRole::surface));
}

void ChangesPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, such as a minimised window being
    // restored, and do not reload. A show made by the application does, which makes up for the
    // changes ignored while hidden.
    if (!event->spontaneous())
        reload();
}

} // namespace quelvar
