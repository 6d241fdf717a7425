/*
 * Lays out the start page as one centred column in a scroll area: hero, open button, recent
 * repositories, shortcut hints and a runtime warning. The constructor builds the fixed parts once,
 * connects two AppModel signals and calls both refresh methods to fill the rest. A change of
 * repositories rebuilds the cards, a change of runtime status shows or hides the warning. A card's
 * click and the open button both lead to AppModel::createSession(), the button by way of a modal
 * folder dialog.
 */
#include "views/shell/HomeView.h"

#include "state/AppModel.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/shell/MenuCommands.h"
#include "views/components/QuelvarLogo.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/Controls.h"
#include "views/shell/RepoCard.h"
#include "views/shell/ThemedLabel.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int contentMaxWidth = 540;
constexpr int paddingH = 40;
constexpr int paddingV = 56;
constexpr int sectionSpacing = 26;
constexpr int heroSpacing = 14;
constexpr int headingSpacing = 5;
constexpr int logoSize = 68;
constexpr qreal headingSize = 24;
constexpr int introMaxWidth = 420;
constexpr qreal introLineSpacing = 2;
constexpr int recentSpacing = 10;
constexpr int captionIndent = 2;
constexpr qreal captionSize = 11;
constexpr int hintsSpacing = 14;
constexpr int hintsTopPadding = 4;
constexpr int warningSymbolSize = 12;
constexpr int buttonSymbolSize = 16;
constexpr qreal backdropOpacity = 0.05;

QString shortcutText(QAction *action, const QKeySequence &fallback)
{
    // The fallback serves both when there is no action and when the action has no shortcut.
    // NativeText writes the keys the platform's way, so Ctrl+N appears as ⌘N on macOS.
    const QKeySequence keys = action && !action->shortcut().isEmpty() ? action->shortcut() : fallback;
    return keys.toString(QKeySequence::NativeText);
}

} // namespace

// The member widgets and the card layout are created without a parent; adding them to the layouts
// below gives them their owners.
HomeView::HomeView(const ShellContext &context, QWidget *parent)
    : QWidget(parent), m_context(context), m_openRepository(new QPushButton(QStringLiteral("Open Repository…"))),
      m_recentSection(new QWidget), m_cardsLayout(new QVBoxLayout), m_runtimeWarning(new QWidget)
{
    setObjectName(QStringLiteral("home"));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the page follow the viewport's width. With the horizontal bar off, a page kept at a
    // wider size of its own would be cut off with no way to scroll to the rest.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    auto *page = new QWidget;
    page->setAutoFillBackground(false);
    scroll->setWidget(page);
    auto *centring = new QHBoxLayout(page);
    centring->setContentsMargins(paddingH, paddingV, paddingH, paddingV);
    auto *column = new QWidget;
    column->setMaximumWidth(contentMaxWidth);
    // The column's stretch of 100 against 1 on each side gives it nearly all the width until it
    // reaches its maximum; the side stretches then share the rest. In a page 940 wide, 860 remain
    // inside the padding, the column takes 540 and about 160 is left on each side.
    centring->addStretch(1);
    centring->addWidget(column, 100);
    centring->addStretch(1);
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(sectionSpacing);
    // Together with the stretch at the end this centres the content vertically in a tall window.
    // In a low one both shrink to nothing and the page scrolls.
    stack->addStretch(1);

    // The hero: logo, heading, introduction.
    auto *hero = new QVBoxLayout;
    hero->setSpacing(heroSpacing);
    hero->addWidget(new QuelvarLogo(logoSize, true), 0, Qt::AlignHCenter);
    auto *headings = new QVBoxLayout;
    headings->setSpacing(headingSpacing);
    auto *heading = new ThemedLabel(QStringLiteral("Start a session"), ColorRole::textPrimary,
                                    Fonts::system(headingSize, QFont::Bold));
    heading->setAlignment(Qt::AlignHCenter);
    auto *intro = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::callout));
    // The label is created empty because its text is set here, along with the extra line spacing.
    intro->setSpacedText(QStringLiteral("Pick a repository and describe a task. The agent works in your code with the "
                                        "model and sandbox you choose."),
                         introLineSpacing);
    intro->setAlignment(Qt::AlignHCenter);
    intro->setWordWrap(true);
    // At most 420 wide: the rest of the column is margin. (An aligned
    // label would lose its height-for-width and clip its second line.)
    const int introMargin = (contentMaxWidth - introMaxWidth) / 2;
    // (540 - 420) / 2 gives 60 on each side. The margins are fixed, so in a column narrowed to 500
    // the text gets 380.
    intro->setContentsMargins(introMargin, 0, introMargin, 0);
    headings->addWidget(heading);
    headings->addWidget(intro);
    hero->addLayout(headings);
    stack->addLayout(hero);

    // Open Repository…
    m_openRepository->setObjectName(QStringLiteral("home.open-repository"));
    // White on the accent fill.
    m_openRepository->setIcon(
        Symbols::tintedIcon(QStringLiteral("folder.badge.plus"), buttonSymbolSize, QColor(Qt::white)));
    // The same size the symbol is drawn at, so the button does not have to scale it.
    m_openRepository->setIconSize(QSize(buttonSymbolSize, buttonSymbolSize));
    m_openRepository->setFont(Fonts::style(TextStyle::body, QFont::Medium));
    makeProminent(m_openRepository);
    connect(m_openRepository, &QPushButton::clicked, this, &HomeView::openRepository);
    stack->addWidget(m_openRepository, 0, Qt::AlignHCenter);

    // Recent repositories.
    auto *recent = new QVBoxLayout(m_recentSection);
    recent->setContentsMargins(0, 0, 0, 0);
    recent->setSpacing(recentSpacing);
    auto *caption = new ThemedLabel(QStringLiteral("Recent repositories").toUpper(), ColorRole::textTertiary,
                                    Fonts::system(captionSize, QFont::DemiBold));
    caption->setContentsMargins(captionIndent, 0, 0, 0);
    recent->addWidget(caption);
    m_cardsLayout->setContentsMargins(0, 0, 0, 0);
    m_cardsLayout->setSpacing(0);
    recent->addLayout(m_cardsLayout);
    stack->addWidget(m_recentSection);

    // The two shortcuts, named from the menu commands.
    MenuCommands *commands = m_context.commands;
    auto *hintRow = new QHBoxLayout;
    hintRow->setSpacing(hintsSpacing);
    hintRow->setContentsMargins(0, hintsTopPadding, 0, 0);
    hintRow->addStretch(1);
    // `commands` may be null, in which case the hints name Ctrl+N and Ctrl+O. The shortcuts are
    // read once here, so a later change to an action does not reach hints already built.
    m_hints = {
        new ShortcutHint(shortcutText(commands ? commands->newSessionAction() : nullptr, QKeySequence(Qt::CTRL | Qt::Key_N)),
                         QStringLiteral("New session")),
        new ShortcutHint(shortcutText(commands ? commands->openRepositoryAction() : nullptr,
                                      QKeySequence(Qt::CTRL | Qt::Key_O)),
                         QStringLiteral("Open repository")),
    };
    for (ShortcutHint *hint : std::as_const(m_hints))
        hintRow->addWidget(hint);
    hintRow->addStretch(1);
    stack->addLayout(hintRow);

    // The missing-runtime warning: text only.
    m_runtimeWarning->setObjectName(QStringLiteral("home.runtime-warning"));
    auto *warningRow = new QHBoxLayout(m_runtimeWarning);
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->setSpacing(headingSpacing);
    warningRow->addStretch(1);
    warningRow->addWidget(
        new SymbolIcon(QStringLiteral("exclamationmark.triangle"), warningSymbolSize, ColorRole::warning));
    warningRow->addWidget(new ThemedLabel(QStringLiteral("Agent runtime not found — set it in Settings."),
                                          ColorRole::warning, Fonts::style(TextStyle::caption)));
    warningRow->addStretch(1);
    stack->addWidget(m_runtimeWarning);
    stack->addStretch(1);

    // The signals report later changes alone, so both methods are also called directly for the
    // first fill.
    connect(&m_context.app, &AppModel::repositoriesChanged, this, &HomeView::rebuildCards);
    connect(&m_context.app, &AppModel::runtimeStatusChanged, this, &HomeView::updateRuntimeWarning);
    rebuildCards();
    updateRuntimeWarning();
}

void HomeView::rebuildCards()
{
    // Hidden at once so that old cards take no room beside the new ones, but deleted from the
    // event loop, since a rebuild may come while a card is still handling its click. std::as_const
    // keeps the loop from detaching the list.
    for (RepoCard *card : std::as_const(m_cards)) {
        card->hide();
        card->deleteLater();
    }
    m_cards.clear();
    const QList<Repository> &repositories = m_context.app.repositories();
    // mid() copes with a list shorter than the limit and returns a copy, so the loop does not
    // depend on the model's own list. The cards keep the model's order.
    for (const Repository &repository : repositories.mid(0, maxRecentRepositories)) {
        auto *card = new RepoCard(repository);
        // The repository is captured by value: the loop's reference is gone by the time of a
        // click.
        connect(card, &RepoCard::clicked, this, [this, repository] { startSession(repository); });
        m_cardsLayout->addWidget(card);
        m_cards.append(card);
    }
    // Without cards the caption goes as well, as it is part of the same section.
    m_recentSection->setVisible(!m_cards.isEmpty());
}

void HomeView::updateRuntimeWarning()
{
    // Just the `unavailable` status shows the warning; for other statuses the row stays hidden.
    m_runtimeWarning->setVisible(m_context.app.runtimeStatus() == AppModel::RuntimeStatus::unavailable);
}

void HomeView::openRepository()
{
    // The folder dialog is modal: this view, or the main route, may be gone
    // by the time it returns.
    QPointer<HomeView> self(this);
    // Taken before the dialog opens, because m_context is a member and must not be read once this
    // view is gone. The model itself has to outlive the dialog.
    AppModel &app = m_context.app;
    const std::optional<Repository> repository = app.addRepositoryViaPanel();
    // `self` is null if the view was destroyed meanwhile. A cancelled choice gives no repository,
    // and outside the main route no session is started.
    if (!self || !repository || app.route() != AppModel::Route::main)
        return;
    // Goes through the local `app`, and reads the isolation setting after the dialog, so a change
    // made meanwhile counts.
    app.createSession(*repository, app.isolateSessions(), true);
}

void HomeView::startSession(const Repository &repository)
{
    m_context.app.createSession(repository, m_context.app.isolateSessions(), true);
}

void HomeView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Painted for the whole rect() whatever part needs refreshing, because the wash is measured
    // from the view's top to its centre.
    paintBrandBackdrop(painter, rect(), backdropOpacity);
}

} // namespace quelvar
