/*
 * Builds the sheet's widgets once, in the constructor, and from then on copies the model's state
 * into them. User input travels one way, from the fields and buttons to setters and run methods of
 * ShipCenterModel; state comes back through its changed signal, which runs sync(). sync() picks
 * the page to show and refreshes the stage pages, the visible one and the hidden ones alike. Page
 * indexes are fixed by the order in which the constructor fills the stack, so that order, the page
 * constants and pageOf() have to change together. Since sync() writes into the same fields that
 * report edits, text fields are compared with the model before they are written.
 */
#include "views/ship/ShipCenter.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/chat/StripParts.h"
#include "views/components/Divider.h"
#include "views/components/LongRunWrapping.h"
#include "views/components/RichText.h"
#include "views/components/SymbolIcon.h"
#include "views/components/WorkspaceNoticeView.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"
#include "views/ship/ShipParts.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quelvar {

namespace {

// Insets, spacings and icon sides are in device-independent pixels; the names ending in Lines
// count text lines, and the two title sizes go to Fonts::system().
constexpr int headerInsetH = 22;
constexpr int headerInsetV = 16;
constexpr int headerSpacing = 12;
constexpr int titleSpacing = 2;
constexpr int pickerInsetH = 28;
constexpr int pickerInsetV = 18;
constexpr int contentInset = 28;
constexpr int bannerBottom = 20;
constexpr int headingSpacing = 7;
constexpr int pillSpacing = 10;
constexpr int nodeRowSpacing = 14;
constexpr int formSpacing = 7;
constexpr int detailsSpacing = 10;
constexpr int buttonSpacing = 10;
constexpr int arrowSide = 13;
constexpr int refreshIconSide = 13;
constexpr int verificationLines = 2;
// Bounds of the pull request body's height, applied by the textChanged handler in
// makePullRequestPage().
constexpr int bodyMinLines = 3;
constexpr int bodyMaxLines = 6;
constexpr qreal title2Size = 17;
constexpr qreal title3Size = 15;

// Page order of the stacked content: "Checking repository…" first, then the
// stages in case order.
constexpr int checkingPage = 0;
// The 1 skips the checking page, so a stage whose enum value is 2 lands on page 3. This holds
// while the enum counts from zero without gaps and the constructor adds the stage pages in the
// same order.
int pageOf(ShipStage stage) { return 1 + static_cast<int>(stage); }
// After the four stages: the session's worktree being made, not made or gone.
constexpr int workspacePage = 5;

// The switch has no default label, so a compiler can warn when a stage has no case here. The
// return after it covers a value outside the enumerators.
int stageSpacing(ShipStage stage)
{
    switch (stage) {
    case ShipStage::review:
        return 18;
    case ShipStage::commit:
        return 20;
    case ShipStage::push:
        return 22;
    case ShipStage::pullRequest:
        return 18;
    }
    return 18;
}

// Passing the page to the layout's constructor installs the layout on it. Stage pages add a
// stretch before their button row, which keeps the buttons at the bottom however little stands
// above them.
QVBoxLayout *stageColumn(QWidget *page, ShipStage stage)
{
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(stageSpacing(stage));
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    return column;
}

// A stage's bold title above its wrapping explanation.
QWidget *heading(ThemedLabel *&title, ThemedLabel *&detail, QWidget *parent)
{
    // Both labels start empty and are handed back through the reference parameters, so the
    // caller's pointers are set once this returns. The box owns them; the text comes later, mostly
    // through setHeading() from the sync methods.
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(headingSpacing);
    title = new ThemedLabel(QString(), ColorRole::textPrimary, Fonts::system(title3Size, QFont::Bold), box);
    detail = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::callout), box);
    detail->setWordWrap(true);
    column->addWidget(title);
    column->addWidget(detail);
    return box;
}

// The layout has no parent yet. The caller must add it to another layout, which then owns it and
// gives the widgets in it their parent.
QHBoxLayout *row(int spacing)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

void setHeading(ThemedLabel *title, ThemedLabel *detail, const ShipRules::Heading &h)
{
    title->setText(h.title);
    detail->setText(h.detail);
}

void setPill(ShipStatusPill *pill, const ShipRules::PillText &text) { pill->setStatus(text.text, text.ready); }

} // namespace

// The model is a child of the sheet and dies with it. It has to exist before the make methods run,
// because they connect buttons and fields to it.
ShipCenter::ShipCenter(ChatSession *session, std::function<void()> onReviewChanges, QWidget *parent,
                       ShipCenterModel::Services services)
    : QDialog(parent), m_model(new ShipCenterModel(session, std::move(services), this)),
      m_onReviewChanges(std::move(onReviewChanges))
{
    setObjectName(QStringLiteral("ship-center.sheet"));
    setAccessibleName(QStringLiteral("Ship Center"));
    setWindowTitle(QStringLiteral("Ship Center"));
    setWindowModality(Qt::WindowModal);
    // With a fixed size the sheet does not jump when the page changes or the banner appears; the
    // content box, which has the stretch, gives up or takes the room instead.
    setFixedSize(sheetWidth, sheetHeight);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeader());
    column->addWidget(new Divider(this));

    auto *pickerBox = new QWidget(this);
    auto *pickerLayout = new QVBoxLayout(pickerBox);
    pickerLayout->setContentsMargins(pickerInsetH, pickerInsetV, pickerInsetH, pickerInsetV);
    m_picker = new ShipStagePicker(*m_model, pickerBox);
    pickerLayout->addWidget(m_picker);
    column->addWidget(pickerBox);
    column->addWidget(new Divider(this));

    auto *contentBox = new QWidget(this);
    auto *contentLayout = new QVBoxLayout(contentBox);
    contentLayout->setContentsMargins(contentInset, contentInset, contentInset, contentInset);
    m_pages = new QStackedWidget(contentBox);
    // The order of these six calls sets the indexes: checking is 0, the four stages are 1 to 4 and
    // the workspace notice is 5. A page put in between shifts those after it and makes sync() show
    // the wrong one.
    m_pages->addWidget(makeCheckingPage());
    m_pages->addWidget(makeReviewPage());
    m_pages->addWidget(makeCommitPage());
    m_pages->addWidget(makePushPage());
    m_pages->addWidget(makePullRequestPage());
    m_pages->addWidget(makeWorkspacePage());
    contentLayout->addWidget(m_pages);
    column->addWidget(contentBox, 1);

    // The banner sits in a row of its own that carries the margins, so hiding the row removes the
    // margins too and leaves no empty strip at the bottom.
    m_bannerRow = new QWidget(this);
    auto *bannerLayout = new QVBoxLayout(m_bannerRow);
    bannerLayout->setContentsMargins(contentInset, 0, contentInset, bannerBottom);
    m_banner = new ShipResultBanner(m_bannerRow);
    bannerLayout->addWidget(m_banner);
    column->addWidget(m_bannerRow);

    // Connected after the last widget is made. makePullRequestPage() already sends the body text
    // to the model, and a sync() started by that would reach members that are still null.
    connect(m_model, &ShipCenterModel::changed, this, &ShipCenter::sync);
    // Fills the widgets from the model's initial state, so the sheet is complete before it is
    // first shown and before any change is signalled.
    sync();
}

void ShipCenter::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Show events can come more than once, for instance when a hidden sheet is shown again. The
    // flag keeps the automatic measuring to the first one; after that the Refresh buttons ask for
    // it.
    if (!m_refreshedOnShow) {
        m_refreshedOnShow = true;
        m_model->refresh();
    }
}

QPushButton *ShipCenter::makeButton(const QString &text, const QString &objectName, bool prominent)
{
    // The sheet is a temporary parent: once the button's layout belongs to a page or the header,
    // the layout moves the button there.
    auto *button = new QPushButton(text, this);
    button->setObjectName(objectName);
    // No default button: Return starts nothing but a commit from its field.
    button->setAutoDefault(false);
    // In a dialog a push button is auto-default unless told otherwise, and Return in a line edit
    // would then press it as well.
    button->setDefault(false);
    if (prominent)
        makeProminent(button);
    return button;
}

QToolButton *ShipCenter::makeRefreshButton(const QString &objectName)
{
    auto *button = new QToolButton(this);
    button->setObjectName(objectName);
    button->setText(QStringLiteral("Refresh"));
    button->setAccessibleName(QStringLiteral("Refresh"));
    button->setIconSize(QSize(refreshIconSide, refreshIconSide));
    button->setIcon(Symbols::tintedIcon(QStringLiteral("arrow.clockwise"), refreshIconSide, ColorRole::textSecondary));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setAutoRaise(true);
    // A tool button takes focus by Tab alone by default; this lets a click focus it too.
    button->setFocusPolicy(Qt::StrongFocus);
    connect(button, &QToolButton::clicked, m_model, &ShipCenterModel::refresh);
    return button;
}

QWidget *ShipCenter::makeHeader()
{
    // Stores the repository line, the activity indicator and the status pill in members, since
    // sync() updates them. The title and the tile keep what they are given here and need no
    // member.
    auto *header = new QWidget(this);
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(headerInsetH, headerInsetV, headerInsetH, headerInsetV);
    layout->setSpacing(headerSpacing);
    layout->addWidget(new ShipHeaderTile(header), 0, Qt::AlignVCenter);

    auto *titles = new QVBoxLayout;
    titles->setSpacing(titleSpacing);
    auto *title = new ThemedLabel(QStringLiteral("Ship your work"), ColorRole::textPrimary,
                                  Fonts::system(title2Size, QFont::Bold), header);
    m_repositoryLine = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::caption), header);
    m_repositoryLine->setObjectName(QStringLiteral("ship-center.repository"));
    titles->addWidget(title);
    titles->addWidget(m_repositoryLine);
    layout->addLayout(titles);
    // Takes up the free width, so the indicator, the pill and Done stay at the right edge, also
    // while the first two are hidden.
    layout->addStretch(1);

    m_working = new ActivityIndicator(ActivityIndicator::smallSide, header);
    m_working->setObjectName(QStringLiteral("ship-center.working"));
    m_working->setAccessibleName(QStringLiteral("Working"));
    layout->addWidget(m_working, 0, Qt::AlignVCenter);
    m_headerPill = new ShipStatusPill(header);
    m_headerPill->setObjectName(QStringLiteral("ship-center.status"));
    layout->addWidget(m_headerPill, 0, Qt::AlignVCenter);
    auto *done = makeButton(QStringLiteral("Done"), QStringLiteral("ship-center.done"), false);
    // Done takes the same way out as Escape, through reject(), so closing has a single path
    // whichever is used.
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    layout->addWidget(done, 0, Qt::AlignVCenter);
    return header;
}

QWidget *ShipCenter::makeCheckingPage()
{
    auto *page = new QWidget(this);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(0, 70, 0, 0);
    auto *line = row(8);
    line->addStretch(1);
    line->addWidget(new ActivityIndicator(ActivityIndicator::smallSide, page));
    auto *label = new ThemedLabel(QStringLiteral("Checking repository…"), ColorRole::textSecondary,
                                  Fonts::style(TextStyle::callout), page);
    label->setObjectName(QStringLiteral("ship-center.checking"));
    line->addWidget(label);
    line->addStretch(1);
    column->addLayout(line);
    column->addStretch(1);
    return page;
}

QWidget *ShipCenter::makeWorkspacePage()
{
    // The notice view is itself the page, without a box around it. syncWorkspace() gives it its
    // content.
    m_workspaceNotice = new WorkspaceNoticeView(this);
    m_workspaceNotice->setObjectName(QStringLiteral("ship-center.workspace"));
    return m_workspaceNotice;
}

QWidget *ShipCenter::makeReviewPage()
{
    auto *page = new QWidget(this);
    auto *column = stageColumn(page, ShipStage::review);
    column->addWidget(heading(m_reviewTitle, m_reviewDetail, page));
    auto *pills = row(pillSpacing);
    m_reviewStatePill = new ShipStatusPill(page);
    m_reviewStatePill->setObjectName(QStringLiteral("ship-center.review-state"));
    m_verificationPill = new ShipStatusPill(page);
    m_verificationPill->setObjectName(QStringLiteral("ship-center.verification"));
    pills->addWidget(m_reviewStatePill);
    pills->addWidget(m_verificationPill);
    pills->addStretch(1);
    column->addLayout(pills);
    // Holds the text to two lines, so a long verification message cannot push the buttons out of
    // the fixed-size sheet.
    m_verificationText = new ClampedText(QString(), Fonts::style(TextStyle::callout), ColorRole::textSecondary,
                                         verificationLines, page);
    m_verificationText->setObjectName(QStringLiteral("ship-center.verification-text"));
    column->addWidget(m_verificationText);
    column->addStretch(1);

    auto *buttons = row(buttonSpacing);
    m_reviewChanges = makeButton(QStringLiteral("Review Changes"), QStringLiteral("ship-center.review-changes"), true);
    connect(m_reviewChanges, &QPushButton::clicked, this, &ShipCenter::reviewChanges);
    m_markReviewed = makeButton(QStringLiteral("Mark Reviewed"), QStringLiteral("ship-center.mark-reviewed"), false);
    connect(m_markReviewed, &QPushButton::clicked, m_model, &ShipCenterModel::markReviewed);
    buttons->addWidget(m_reviewChanges);
    buttons->addWidget(m_markReviewed);
    buttons->addStretch(1);
    m_refresh = makeRefreshButton(QStringLiteral("ship-center.refresh"));
    buttons->addWidget(m_refresh);
    column->addLayout(buttons);
    return page;
}

QWidget *ShipCenter::makeCommitPage()
{
    auto *page = new QWidget(this);
    auto *column = stageColumn(page, ShipStage::commit);
    column->addWidget(heading(m_commitTitle, m_commitDetail, page));

    // Caption, field and scope line share one widget, so syncCommit() can hide the whole form with
    // one call when there is nothing to commit.
    m_commitForm = new QWidget(page);
    auto *form = new QVBoxLayout(m_commitForm);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(formSpacing);
    auto *label = new ThemedLabel(QStringLiteral("Commit message"), ColorRole::textSecondary,
                                  Fonts::style(TextStyle::caption, QFont::DemiBold), m_commitForm);
    m_commitMessage = new QLineEdit(m_commitForm);
    m_commitMessage->setObjectName(QStringLiteral("ship-center.commit-message"));
    m_commitMessage->setAccessibleName(QStringLiteral("Commit message"));
    m_commitMessage->setPlaceholderText(QStringLiteral("What changed?"));
    m_commitMessage->setFont(Fonts::style(TextStyle::body));
    label->setBuddy(m_commitMessage);
    // textEdited reports typing but not setText(), so the text that syncCommit() writes into the
    // field is not sent back to the model.
    connect(m_commitMessage, &QLineEdit::textEdited, m_model, &ShipCenterModel::setCommitMessage);
    // runCommit() itself does nothing while "Commit Changes" is disabled.
    connect(m_commitMessage, &QLineEdit::returnPressed, m_model, &ShipCenterModel::runCommit);
    m_commitScope = new ThemedLabel(QString(), ColorRole::textTertiary, Fonts::style(TextStyle::caption), m_commitForm);
    m_commitScope->setObjectName(QStringLiteral("ship-center.commit-scope"));
    form->addWidget(label);
    form->addWidget(m_commitMessage);
    form->addWidget(m_commitScope);
    column->addWidget(m_commitForm);
    column->addStretch(1);

    auto *buttons = row(buttonSpacing);
    m_commit = makeButton(QStringLiteral("Commit Changes"), QStringLiteral("ship-center.commit"), true);
    connect(m_commit, &QPushButton::clicked, m_model, &ShipCenterModel::runCommit);
    buttons->addWidget(m_commit);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return page;
}

QWidget *ShipCenter::makePushPage()
{
    auto *page = new QWidget(this);
    auto *column = stageColumn(page, ShipStage::push);
    column->addWidget(heading(m_pushTitle, m_pushDetail, page));

    auto *nodes = row(nodeRowSpacing);
    m_branchNode = new ShipRepositoryNode(QStringLiteral("arrow.triangle.branch"), page);
    m_branchNode->setObjectName(QStringLiteral("ship-center.branch"));
    m_remoteNode = new ShipRepositoryNode(QStringLiteral("network"), page);
    m_remoteNode->setObjectName(QStringLiteral("ship-center.remote"));
    nodes->addWidget(m_branchNode, 0, Qt::AlignVCenter);
    nodes->addWidget(new SymbolIcon(QStringLiteral("arrow.right"), arrowSide, ColorRole::textTertiary, page), 0,
                     Qt::AlignVCenter);
    nodes->addWidget(m_remoteNode, 0, Qt::AlignVCenter);
    nodes->addStretch(1);
    column->addLayout(nodes);

    // Starts without a status; syncPush() sets or clears it from the readiness.
    m_pushNotice = new StatusLine(Fonts::style(TextStyle::callout), page);
    m_pushNotice->setObjectName(QStringLiteral("ship-center.push-notice"));
    column->addWidget(m_pushNotice);
    column->addStretch(1);

    auto *buttons = row(buttonSpacing);
    m_push = makeButton(QStringLiteral("Push Branch"), QStringLiteral("ship-center.push"), true);
    connect(m_push, &QPushButton::clicked, m_model, &ShipCenterModel::runPush);
    // Kept in a local variable because no sync method touches it: this button stays enabled,
    // whereas Push Branch follows the model's enablement.
    auto *refresh = makeButton(QStringLiteral("Refresh"), QStringLiteral("ship-center.push-refresh"), false);
    connect(refresh, &QPushButton::clicked, m_model, &ShipCenterModel::refresh);
    buttons->addWidget(m_push);
    buttons->addWidget(refresh);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return page;
}

QWidget *ShipCenter::makePullRequestPage()
{
    auto *page = new QWidget(this);
    auto *column = stageColumn(page, ShipStage::pullRequest);
    // heading() needs a place for the title pointer, but this title is the same in every state, so
    // no member keeps it and syncPullRequest() updates the detail alone.
    ThemedLabel *title = nullptr;
    column->addWidget(heading(title, m_pullRequestDetail, page));
    title->setText(QStringLiteral("Open a pull request"));

    auto *pills = row(pillSpacing);
    m_pullRequestKindPill = new ShipStatusPill(page);
    m_pullRequestKindPill->setObjectName(QStringLiteral("ship-center.pull-request-kind"));
    m_branchPill = new ShipStatusPill(page);
    m_branchPill->setObjectName(QStringLiteral("ship-center.pull-request-branch"));
    pills->addWidget(m_pullRequestKindPill);
    pills->addWidget(m_branchPill);
    pills->addStretch(1);
    column->addLayout(pills);

    auto *group = new QWidget(page);
    auto *groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    groupLayout->setSpacing(detailsSpacing);
    m_detailsToggle = new QToolButton(group);
    m_detailsToggle->setObjectName(QStringLiteral("ship-center.pull-request-details"));
    m_detailsToggle->setText(QStringLiteral("Edit pull request details"));
    m_detailsToggle->setFont(Fonts::style(TextStyle::callout, QFont::Medium));
    m_detailsToggle->setAutoRaise(true);
    m_detailsToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_detailsToggle->setFocusPolicy(Qt::StrongFocus);
    // The click changes nothing on the widgets here. It flips the flag in the model, and
    // syncPullRequest() then sets the arrow and the visibility of the fields from it.
    connect(m_detailsToggle, &QToolButton::clicked, m_model,
            [this] { m_model->setShowPullRequestDetails(!m_model->showPullRequestDetails()); });
    groupLayout->addWidget(m_detailsToggle, 0, Qt::AlignLeft);

    m_details = new QWidget(group);
    auto *details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(detailsSpacing);
    m_pullRequestTitle = new QLineEdit(m_details);
    m_pullRequestTitle->setObjectName(QStringLiteral("ship-center.pull-request-title"));
    m_pullRequestTitle->setPlaceholderText(QStringLiteral("Pull request title"));
    m_pullRequestTitle->setAccessibleName(QStringLiteral("Pull request title"));
    connect(m_pullRequestTitle, &QLineEdit::textEdited, m_model, &ShipCenterModel::setPullRequestTitle);
    m_pullRequestBody = new QPlainTextEdit(m_details);
    m_pullRequestBody->setObjectName(QStringLiteral("ship-center.pull-request-body"));
    m_pullRequestBody->setPlaceholderText(QStringLiteral("Summary and verification"));
    m_pullRequestBody->setAccessibleName(QStringLiteral("Summary and verification"));
    // Tab moves on to the next field instead of putting a tab character into the text, so the
    // keyboard can leave the editor.
    m_pullRequestBody->setTabChangesFocus(true);
    LongRunWrapping::install(m_pullRequestBody);
    // QPlainTextEdit has no signal for user edits alone, so this also runs when syncPullRequest()
    // sets the text. The comparison made there ends the round: the model then already holds the
    // same text.
    connect(m_pullRequestBody, &QPlainTextEdit::textChanged, this, [this] {
        m_model->setPullRequestBody(m_pullRequestBody->toPlainText());
        // Grows with its text from three to six lines. Past six it scrolls
        // by whole lines: the margin below the text is left out then, or the
        // top of the next line would show in it, cut.
        const int textLines =
            static_cast<int>(m_pullRequestBody->document()->documentLayout()->documentSize().height());
        // The layout of a plain text edit gives the document's height in lines, not pixels, so the
        // number can be clamped directly: 1 becomes 3, 5 stays 5 and 9 becomes 6.
        const int lines = std::clamp(textLines, bodyMinLines, bodyMaxLines);
        const int margin = int(m_pullRequestBody->document()->documentMargin());
        // Counts the frame on both sides, the margin above the text and, up to six lines, the
        // margin below. With a frame of 1, a margin of 4 and a line height of 17, two text lines
        // give 3 * 17 + 10 = 61 pixels and nine give 6 * 17 + 6 = 108.
        const int frame = 2 * m_pullRequestBody->frameWidth() + margin + (textLines > bodyMaxLines ? 0 : margin);
        m_pullRequestBody->setFixedHeight(lines * m_pullRequestBody->fontMetrics().height() + frame);
    });
    m_draft = new QCheckBox(QStringLiteral("Create as draft"), m_details);
    m_draft->setObjectName(QStringLiteral("ship-center.draft"));
    // toggled also fires for setChecked(), but not when the value stays the same, so the call in
    // syncPullRequest() does not go round in circles.
    connect(m_draft, &QCheckBox::toggled, m_model, &ShipCenterModel::setDraftPullRequest);
    details->addWidget(m_pullRequestTitle);
    details->addWidget(m_pullRequestBody);
    details->addWidget(m_draft);
    groupLayout->addWidget(m_details);
    column->addWidget(group);
    column->addStretch(1);

    auto *buttons = row(buttonSpacing);
    m_createPullRequest =
        makeButton(QStringLiteral("Create Pull Request"), QStringLiteral("ship-center.create-pull-request"), true);
    connect(m_createPullRequest, &QPushButton::clicked, m_model, &ShipCenterModel::runPullRequest);
    buttons->addWidget(m_createPullRequest);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // Runs the handler once by hand, since nothing has changed the text yet. The empty editor gets
    // its three-line height from this; without it, it would keep its default height until the
    // first edit. The empty text goes to the model as well.
    emit m_pullRequestBody->textChanged();
    return page;
}

void ShipCenter::reviewChanges()
{
    // The sheet closes first; then the chat screen opens its changes panel.
    const std::function<void()> onReviewChanges = m_onReviewChanges;
    // The callback was copied to a local first because closing can lead to the sheet's deletion.
    // From here on the method must not touch any member.
    reject();
    // The callback may be empty, and calling an empty std::function throws.
    if (onReviewChanges)
        onReviewChanges();
}

void ShipCenter::sync()
{
    // Reads through a const reference, so a sync can show the model's state but not change it by
    // accident.
    const ShipCenterModel &m = *m_model;
    m_repositoryLine->setText(m.repositoryLine());
    m_working->setVisible(m.isWorking());
    // Without a value there is nothing to report, and the pill is hidden rather than shown with
    // old text.
    const std::optional<ShipRules::PillText> pill = ShipRules::headerPill(m.readiness());
    m_headerPill->setVisible(pill.has_value());
    if (pill)
        setPill(m_headerPill, *pill);
    m_picker->sync();
    // While a workspace notice stands in for the stages, picking one would have no visible effect,
    // so the picker is disabled.
    m_picker->setEnabled(!m.workspaceNotice());
    // The notice comes first, then a missing readiness, then the selected stage. With a notice
    // set, page 5 shows even if a readiness is there; with neither, page 0 shows; with a readiness
    // alone, the page comes from pageOf().
    if (m.workspaceNotice())
        m_pages->setCurrentIndex(workspacePage);
    else
        m_pages->setCurrentIndex(m.readiness() ? pageOf(m.selectedStage()) : checkingPage);
    syncWorkspace();
    // The row is hidden without a message. The banner then keeps its last result, which is
    // replaced before the row matters again.
    m_bannerRow->setVisible(m.resultMessage().has_value());
    if (m.resultMessage())
        m_banner->setResult(*m.resultMessage(), m.resultIsError());
    syncReview();
    syncCommit();
    syncPush();
    syncPullRequest();
}

void ShipCenter::syncWorkspace()
{
    // Without a notice the view keeps its old content; that does no harm, because sync() has
    // already chosen another page.
    if (const std::optional<WorkspaceNotice> &notice = m_model->workspaceNotice())
        m_workspaceNotice->setNotice(*notice);
}

void ShipCenter::syncReview()
{
    const ShipCenterModel &m = *m_model;
    // Taken once, so both buttons below are set from the same answer.
    const ShipRules::Enablement enabled = m.enablement();
    setHeading(m_reviewTitle, m_reviewDetail, ShipRules::reviewHeading(m.readiness()));
    setPill(m_reviewStatePill, ShipRules::reviewStatePill(m.reviewState()));
    const QString verification = m.verification();
    setPill(m_verificationPill, ShipRules::verificationPill(verification));
    m_verificationText->setText(verification);
    // A hidden widget takes no room in the layout, so an empty verification leaves no gap under
    // the pills.
    m_verificationText->setVisible(!verification.isEmpty());
    m_reviewChanges->setEnabled(enabled.reviewChanges);
    // With a clean folder there are no changes to mark, so the button goes away instead of
    // standing there disabled.
    m_markReviewed->setVisible(!ShipRules::isClean(m.readiness()));
    m_markReviewed->setEnabled(enabled.markReviewed);
}

void ShipCenter::syncCommit()
{
    const ShipCenterModel &m = *m_model;
    setHeading(m_commitTitle, m_commitDetail, ShipRules::commitHeading(m.readiness()));
    m_commitForm->setVisible(!ShipRules::isClean(m.readiness()));
    // setText() moves the cursor to the end and drops the undo history. Skipping it when the texts
    // agree lets the user type in the middle of the message while the model signals changes.
    if (m_commitMessage->text() != m.commitMessage())
        m_commitMessage->setText(m.commitMessage());
    // False while there is no readiness, so the plural wording is the fallback. A count of 1 gives
    // "commit the" before the label; 0 or 3 gives "commit all".
    const bool one = m.readiness() && m.readiness()->changedFileCount == 1;
    m_commitScope->setText((one ? QStringLiteral("This will stage and commit the ")
                                : QStringLiteral("This will stage and commit all ")) +
                           m.changedFilesLabel() + QStringLiteral("."));
    m_commit->setEnabled(m.enablement().commit);
    // Without a hint the tooltip is set to an empty string, which removes one left from an earlier
    // state.
    m_commit->setToolTip(m.commitHint().value_or(QString()));
}

void ShipCenter::syncPush()
{
    const ShipCenterModel &m = *m_model;
    setHeading(m_pushTitle, m_pushDetail, ShipRules::pushHeading(m.readiness()));
    const std::optional<ShipReadiness> &r = m.readiness();
    // The readiness and the branch are both optional, so both are tested before the dereference.
    // The placeholder covers a folder not measured yet as well as one without a branch; the remote
    // below works the same way.
    m_branchNode->setText(r && r->branch ? *r->branch : QStringLiteral("Current branch"));
    m_remoteNode->setText(r && r->remote ? *r->remote : QStringLiteral("No remote"));
    // The line is cleared when there is no notice, or the text of an earlier state would stay.
    if (const std::optional<ShipRules::Notice> notice = ShipRules::pushNotice(r))
        m_pushNotice->setStatus(notice->symbol, notice->text, ColorRole::textSecondary);
    else
        m_pushNotice->clear();
    m_push->setEnabled(m.enablement().push);
}

void ShipCenter::syncPullRequest()
{
    const ShipCenterModel &m = *m_model;
    m_pullRequestDetail->setText(m.pullRequestDetail());
    setPill(m_pullRequestKindPill, ShipRules::pullRequestKindPill(m.draftPullRequest()));
    const std::optional<ShipReadiness> &r = m.readiness();
    // The pill is hidden without a branch name; it has no placeholder, unlike the branch node on
    // the push page.
    m_branchPill->setVisible(r && r->branch);
    if (r && r->branch)
        m_branchPill->setStatus(*r->branch, true);
    // The arrow shows the state to the eye only; the description gives it to screen readers.
    m_detailsToggle->setAccessibleDescription(m.showPullRequestDetails() ? QStringLiteral("Expanded")
                                                                         : QStringLiteral("Collapsed"));
    m_detailsToggle->setArrowType(m.showPullRequestDetails() ? Qt::DownArrow : Qt::RightArrow);
    m_details->setVisible(m.showPullRequestDetails());
    // Compared first for the same reason as the commit message: an unneeded write would move the
    // cursor while the user types.
    if (m_pullRequestTitle->text() != m.pullRequestTitle())
        m_pullRequestTitle->setText(m.pullRequestTitle());
    // A write here fires textChanged, which also fits the editor's height to the new text. Without
    // the comparison each sync would reset cursor, selection and undo history.
    if (m_pullRequestBody->toPlainText() != m.pullRequestBody())
        m_pullRequestBody->setPlainText(m.pullRequestBody());
    m_draft->setChecked(m.draftPullRequest());
    m_createPullRequest->setEnabled(m.enablement().pullRequest);
}

} // namespace quelvar
