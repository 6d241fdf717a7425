/*
 * Lays out the first-launch screen and keeps its widgets in step with an OnboardingController.
 * What the user does goes from the widgets' signals straight to the controller, and the
 * controller's change signals come back to the refresh methods, which read its state anew and
 * redraw their part. Both cards are built once and live as long as the screen; a change of step
 * only swaps which one shows, with a slide and fade when motion is enabled. The card builders fill
 * the member pointers that the refresh methods use, so they have to run before the first refresh.
 */
#include "views/onboarding/OnboardingView.h"

#include "services/BrenvaldiumAPI.h"
#include "state/AppModel.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/Card.h"
#include "views/components/ExternalLinks.h"
#include "views/components/FieldContainer.h"
#include "views/components/QuelvarLogo.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"
#include "views/components/ThemedPalette.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int columnSpacing = 28;
constexpr int headerSpacing = 14;
constexpr int titleSpacing = 5;
constexpr int logoSize = 64;
constexpr qreal nameSize = 28;
constexpr qreal cardTitleSize = 16;
constexpr int cardPadding = 24;
constexpr qreal cardRadius = 16;
constexpr int cardMargin = 24;
constexpr int cardSpacing = 16;
constexpr qreal explanationLineSpacing = 2;
constexpr int fieldSpacing = 8;
constexpr int fieldSymbolSize = 16;
constexpr int buttonRowSpacing = 10;
constexpr int buttonLabelPadding = 5;
// The gap placeContinueProgress leaves between the indicator and the button's centred label.
constexpr int progressSpacing = 6;
constexpr qreal backdropOpacity = 0.06;
// How far a card travels while it fades; showStep picks the sign, which decides the side it leaves
// or enters by.
constexpr int slideDistance = 40;

ThemedLabel *cardTitle(const QString &text)
{
    return new ThemedLabel(text, ColorRole::textPrimary, Fonts::system(cardTitleSize, QFont::DemiBold));
}

// A text that wraps onto as many lines as it needs; a card's explanation
// takes a little room between its lines.
ThemedLabel *wrapped(const QString &text, ColorRole role, TextStyle style, qreal lineSpacing = 0)
{
    // With extra line spacing the label starts empty and gets its words from setSpacedText;
    // otherwise they go in directly.
    auto *label = new ThemedLabel(lineSpacing > 0 ? QString() : text, role, Fonts::style(style));
    if (lineSpacing > 0)
        label->setSpacedText(text, lineSpacing);
    label->setWordWrap(true);
    return label;
}

// Makes a parentless icon button that the caller's layout adopts. It has no icon yet:
// refreshAccount sets that, since the eye's symbol depends on whether the key is shown. With no
// text on it, the name serves both as tooltip and for screen readers.
QToolButton *fieldButton(const QString &accessibleName)
{
    auto *button = new QToolButton;
    button->setAutoRaise(true);
    // Reachable by Tab and by click alike; a tool button takes only Tab focus by default.
    button->setFocusPolicy(Qt::StrongFocus);
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(fieldSymbolSize, fieldSymbolSize));
    return button;
}

QIcon fieldIcon(const QString &symbol)
{
    return Symbols::tintedIcon(symbol, fieldSymbolSize, ColorRole::textTertiary);
}

// The large buttons of a card: their label fills the width with a little
// room above and below.
void makeLarge(QPushButton *button)
{
    // The size hint is read once, at this call, and 2 × 5 = 10 is added to its height. A later
    // change of font or style does not raise this minimum.
    button->setMinimumHeight(button->sizeHint().height() + 2 * buttonLabelPadding);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

} // namespace

// Builds from the outside in, then connects the controller's signals, reads its state once and
// shows the card of the current step. The controller is a child of the view, so it goes with it.
OnboardingView::OnboardingView(AppModel &app, QWidget *parent)
    : QWidget(parent), m_controller(new OnboardingController(app, this)), m_cards(new QWidget)
{
    setObjectName(QStringLiteral("onboarding"));

    auto *column = new QVBoxLayout(this);
    column->setSpacing(columnSpacing);
    column->addStretch(1);

    auto *header = new QVBoxLayout;
    header->setSpacing(headerSpacing);
    header->addWidget(new QuelvarLogo(logoSize, true), 0, Qt::AlignHCenter);
    auto *titles = new QVBoxLayout;
    titles->setSpacing(titleSpacing);
    auto *name = new ThemedLabel(QStringLiteral("Quelvar"), ColorRole::textPrimary, Fonts::system(nameSize, QFont::Bold));
    name->setAlignment(Qt::AlignHCenter);
    auto *tagline = new ThemedLabel(QStringLiteral("The right model for every task. One native desktop app."),
                                    ColorRole::textSecondary, Fonts::style(TextStyle::subheadline));
    tagline->setAlignment(Qt::AlignHCenter);
    titles->addWidget(name);
    titles->addWidget(tagline);
    header->addLayout(titles);
    column->addLayout(header);

    // Both cards have to exist before they enter the layout below and before the first refresh
    // writes to their widgets.
    m_accountCard = buildAccountCard();
    m_modelCard = buildModelCard();
    // One card shows at a time; the frame takes the size of the one shown.
    auto *cards = new QVBoxLayout(m_cards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->addWidget(m_accountCard);
    cards->addWidget(m_modelCard);
    CardStyle style;
    style.radius = cardRadius;
    // Each card brings its own padding of 24, so neither the frame nor the layout inside it adds
    // more.
    style.padding = 0;
    style.elevated = true;
    auto *card = new CardFrame(style, m_cards);
    const QMargins shadow = Card::shadowMargins(true);
    // The card is exactly 460 wide; the shadow lives in the margin around it.
    card->setFixedWidth(cardWidth + shadow.left() + shadow.right());
    auto *cardRow = new QHBoxLayout;
    // The shadow's room above and below is taken off the margin, so that the visible card edge
    // stays 24 away. With a shadow margin of 10 at the top, the row keeps 14, and 14 + 10 is 24
    // again.
    cardRow->setContentsMargins(cardMargin, cardMargin - shadow.top(), cardMargin, cardMargin - shadow.bottom());
    cardRow->addStretch(1);
    cardRow->addWidget(card);
    cardRow->addStretch(1);
    column->addLayout(cardRow);

    // Starts empty because the text depends on the step; it is filled at the end of the
    // constructor and by showStep.
    m_footnote = new ThemedLabel(QString(), ColorRole::textTertiary, Fonts::style(TextStyle::caption2));
    m_footnote->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_footnote);
    column->addStretch(1);

    // The way back from the controller to the widgets; the card builders made the connections the
    // other way.
    connect(m_controller, &OnboardingController::stepChanged, this, &OnboardingView::showStep);
    connect(m_controller, &OnboardingController::keyChanged, this, &OnboardingView::refreshAccount);
    connect(m_controller, &OnboardingController::statusChanged, this, &OnboardingView::refreshAccount);
    connect(m_controller, &OnboardingController::modelEntriesChanged, this, &OnboardingView::refreshModels);
    // A new selection rebuilds the whole list and not just the current row, since a chosen model
    // the catalog lacks is an entry of its own.
    connect(m_controller, &OnboardingController::selectedModelIDChanged, this, &OnboardingView::refreshModels);
    connect(m_controller, &OnboardingController::catalogStatusChanged, this, &OnboardingView::refreshCatalogStatus);
    // Signals tell only of changes, so the state the controller starts with is read by hand once.
    refreshAccount();
    refreshModels();
    refreshCatalogStatus();
    // The first step shows at once, without motion.
    const bool account = m_controller->step() == OnboardingController::Step::account;
    // One card is hidden explicitly even before the screen is on display: showStep goes by that
    // flag to tell which card is current.
    m_accountCard->setVisible(account);
    m_modelCard->setVisible(!account);
    m_footnote->setText(footnote());
}

// Creates the account card and connects its widgets to the controller. Whatever depends on state,
// such as the Continue label, the icons, the status line and the visibility of the save-anyway
// button, is left to refreshAccount. The card has no parent until the constructor's layout takes
// it.
QWidget *OnboardingView::buildAccountCard()
{
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("onboarding.account"));
    auto *stack = new QVBoxLayout(card);
    stack->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    stack->setSpacing(cardSpacing);
    stack->addWidget(cardTitle(QStringLiteral("Connect your account")));
    stack->addWidget(wrapped(QStringLiteral("Paste an API key from your Brenvaldium dashboard. It's stored on this "
                                            "computer in Quelvar's credential store and only used to run the agent "
                                            "against the Brenvaldium gateway."),
                             ColorRole::textSecondary, TextStyle::callout, explanationLineSpacing));

    auto *fieldRow = new QWidget;
    auto *row = new QHBoxLayout(fieldRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(fieldSpacing);
    m_keyField = new QLineEdit;
    m_keyField->setObjectName(QStringLiteral("onboarding.api-key"));
    m_keyField->setAccessibleName(QStringLiteral("API key"));
    // The echo mode is itself the record of whether the key is shown; there is no separate flag to
    // keep in step.
    m_keyField->setEchoMode(QLineEdit::Password);
    m_keyField->setFrame(false);
    m_keyField->setFont(Fonts::monospacedStyle(TextStyle::body));
    m_keyField->setPlaceholderText(QLatin1String(BrenvaldiumAPI::keyPrefix) + QStringLiteral("-…"));
    m_keyField->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette transparent = m_keyField->palette();
    // With the frame, the macOS focus ring and now the base colour gone, the field shows only its
    // text inside the FieldContainer.
    transparent.setColor(QPalette::Base, Qt::transparent);
    m_keyField->setPalette(transparent);
    m_eyeButton = fieldButton(QStringLiteral("Show key"));
    m_pasteButton = fieldButton(QStringLiteral("Paste key"));
    row->addWidget(m_keyField, 1);
    row->addWidget(m_eyeButton);
    row->addWidget(m_pasteButton);
    stack->addWidget(new FieldContainer(fieldRow));

    m_statusLine = new StatusLine(Fonts::style(TextStyle::caption));
    stack->addWidget(m_statusLine);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(buttonRowSpacing);
    m_continueButton = new QPushButton;
    m_continueButton->setObjectName(QStringLiteral("onboarding.continue"));
    makeProminent(m_continueButton);
    makeLarge(m_continueButton);
    // The progress indicator sits inside the button, before its text.
    m_continueProgress = new ActivityIndicator(ActivityIndicator::smallSide, m_continueButton);
    m_continueProgress->hide();
    // The indicator is a plain child of the button and not in a layout, so the view watches the
    // button's resizes to keep it beside the label.
    m_continueButton->installEventFilter(this);
    m_getKeyButton = new QPushButton(QStringLiteral("Get a key"));
    m_getKeyButton->setObjectName(QStringLiteral("onboarding.get-key"));
    makeLarge(m_getKeyButton);
    buttons->addWidget(m_continueButton, 1);
    buttons->addWidget(m_getKeyButton, 1);
    stack->addLayout(buttons);

    m_saveAnywayButton = new QPushButton(QStringLiteral("Save without verifying"));
    m_saveAnywayButton->setObjectName(QStringLiteral("onboarding.save-anyway"));
    m_saveAnywayButton->setFlat(true);
    m_saveAnywayButton->setFont(Fonts::style(TextStyle::caption));
    setThemedPaletteColor(m_saveAnywayButton, QPalette::ButtonText, ColorRole::textTertiary);
    m_saveAnywayButton->setCursor(Qt::PointingHandCursor);
    stack->addWidget(m_saveAnywayButton, 0, Qt::AlignHCenter);

    // textEdited reports only the user's edits, not setText, so the text refreshAccount writes
    // into the field does not come back here as an edit.
    connect(m_keyField, &QLineEdit::textEdited, m_controller, &OnboardingController::setKey);
    // Return reaches the controller without passing through the button, so a disabled Continue
    // does not hold it back; the controller itself has to deal with an empty field.
    connect(m_keyField, &QLineEdit::returnPressed, m_controller, &OnboardingController::continueTapped);
    // The echo mode belongs to the field and the controller does not know of it, so no signal
    // would update the eye's icon and name; the refresh is called directly.
    connect(m_eyeButton, &QToolButton::clicked, this, [this] {
        const bool shown = m_keyField->echoMode() == QLineEdit::Normal;
        m_keyField->setEchoMode(shown ? QLineEdit::Password : QLineEdit::Normal);
        refreshAccount();
    });
    // The clipboard is read at the moment of the click. The text goes to the controller first and
    // gets into the field through keyChanged and refreshAccount.
    connect(m_pasteButton, &QToolButton::clicked, this,
            [this] { m_controller->paste(QGuiApplication::clipboard()->text()); });
    connect(m_continueButton, &QPushButton::clicked, m_controller, &OnboardingController::continueTapped);
    connect(m_getKeyButton, &QPushButton::clicked, this,
            [] { ExternalLinks::open(QUrl(QLatin1String(BrenvaldiumAPI::webSiteAddress))); });
    connect(m_saveAnywayButton, &QPushButton::clicked, m_controller, &OnboardingController::saveAnyway);
    return card;
}

// Creates the model card and connects it. The picker stays empty until refreshModels fills it, and
// the status line until refreshCatalogStatus runs.
QWidget *OnboardingView::buildModelCard()
{
    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("onboarding.model"));
    auto *stack = new QVBoxLayout(card);
    stack->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    stack->setSpacing(cardSpacing);
    stack->addWidget(cardTitle(QStringLiteral("Choose your default model")));
    stack->addWidget(wrapped(QStringLiteral("New sessions start with this model. Quelvar prewarms the selected "
                                            "default when a session opens for faster time to first token."),
                             ColorRole::textSecondary, TextStyle::callout, explanationLineSpacing));

    auto *pickerRow = new QHBoxLayout;
    auto *pickerLabel =
        new ThemedLabel(QStringLiteral("Default model"), ColorRole::textPrimary, Fonts::style(TextStyle::body));
    m_modelPicker = new QComboBox;
    m_modelPicker->setObjectName(QStringLiteral("onboarding.default-model"));
    m_modelPicker->setAccessibleName(QStringLiteral("Default model"));
    pickerLabel->setBuddy(m_modelPicker);
    pickerRow->addWidget(pickerLabel);
    pickerRow->addWidget(m_modelPicker, 1);
    stack->addLayout(pickerRow);

    m_catalogLine = new StatusLine(Fonts::style(TextStyle::caption));
    stack->addWidget(m_catalogLine);

    // Starts unchecked, matching the controller's initial value. This view does not write the box
    // back from the controller, so a changed initial value there would have to be set here too.
    m_telemetryToggle = new QCheckBox(QStringLiteral("Help improve Quelvar with anonymous reliability metrics"));
    m_telemetryToggle->setObjectName(QStringLiteral("onboarding.reliability-telemetry"));
    m_telemetryToggle->setFont(Fonts::style(TextStyle::callout));
    stack->addWidget(m_telemetryToggle);
    stack->addWidget(wrapped(QStringLiteral("Optional and off by default. No prompts, code, filenames, repository "
                                            "details, or account identifiers are collected."),
                             ColorRole::textTertiary, TextStyle::caption));

    m_startButton = new QPushButton(QStringLiteral("Start using Quelvar"));
    m_startButton->setObjectName(QStringLiteral("onboarding.start"));
    makeProminent(m_startButton);
    // The same height as makeLarge gives, but without its expanding width: this button stands
    // centred at its own width.
    m_startButton->setMinimumHeight(m_startButton->sizeHint().height() + 2 * buttonLabelPadding);
    stack->addWidget(m_startButton, 0, Qt::AlignHCenter);

    // Only the user's own choice counts as a pick, never a refill.
    connect(m_modelPicker, &QComboBox::activated, this,
            [this](int index) { m_controller->pickModel(m_modelPicker->itemData(index).toString()); });
    // toggled also reports a change made by code, so the controller follows the box however it is
    // switched.
    connect(m_telemetryToggle, &QCheckBox::toggled, m_controller,
            &OnboardingController::setShareReliabilityMetrics);
    connect(m_startButton, &QPushButton::clicked, m_controller, &OnboardingController::start);
    return card;
}

// Worked out from the controller's step at each call, so it has to be set again on the label after
// a step change.
QString OnboardingView::footnote() const
{
    if (m_controller->step() == OnboardingController::Step::defaultModel)
        return QStringLiteral("You can change the default model at any time in Settings.");
    // One arg() call fills both places, so a percent sign inside the first text is not taken for a
    // place to fill.
    return QStringLiteral("Keys start with “%1”. Nothing is sent anywhere except %2.")
        .arg(QLatin1String(BrenvaldiumAPI::keyPrefix), BrenvaldiumAPI::host().host());
}

QString OnboardingView::statusText() const
{
    return m_statusLine->text();
}

QString OnboardingView::catalogStatusText() const
{
    return m_catalogLine->text();
}

// Swaps the cards after the controller has changed its step, so the card to leave is the one of
// the other step. Visibility, geometry and picture of the leaving card are taken before it is
// hidden; the swap itself is done at once, and the animation only plays on top of it.
void OnboardingView::showStep()
{
    const bool account = m_controller->step() == OnboardingController::Step::account;
    QWidget *next = account ? m_accountCard : m_modelCard;
    QWidget *previous = account ? m_modelCard : m_accountCard;
    m_footnote->setText(footnote());
    // isHidden() tells whether the card itself was hidden, even while the whole screen is not on
    // display, which isVisible() could not. If the right card is already in place, only the
    // footnote is renewed.
    if (!next->isHidden())
        return;
    // False while the screen itself is not on display; then no picture is taken and nothing is
    // seen leaving.
    const bool wasShown = previous->isVisible();
    const QRect from = previous->geometry();
    // The account card comes and goes at the leading edge, the model card at
    // the trailing edge.
    const QPoint leavingOffset(account ? slideDistance : -slideDistance, 0);
    // Going to the model step, the account card leaves towards -40 and the model card arrives from
    // +40, so both move left; going back, both move right.
    const QPoint arrivingOffset(account ? -slideDistance : slideDistance, 0);
    QPixmap leavingPicture;
    if (Motion::enabled() && wasShown)
        leavingPicture = previous->grab();
    // Hiding comes first, so the layout does not have to make room for both cards and the frame
    // does not grow for a moment.
    previous->hide();
    next->show();
    // Without motion the swap is complete here.
    if (!Motion::enabled())
        return;
    // Where the arriving card will stand, before it moves there.
    if (m_cards->layout())
        m_cards->layout()->activate();
    if (!leavingPicture.isNull()) {
        // The leaving card is drawn from a picture of itself, since the
        // layout holds one card at a time.
        auto *ghost = new QLabel(previous->parentWidget());
        ghost->setObjectName(QStringLiteral("onboarding.leaving-card"));
        // The picture lies on top of the arriving card while it fades, so clicks have to pass
        // through it.
        ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
        ghost->setPixmap(leavingPicture);
        ghost->setGeometry(from);
        ghost->show();
        // The picture stands in no layout, so it can move freely, and it is deleted once it has
        // faded out.
        slideAndFade(ghost, from.topLeft(), from.topLeft() + leavingOffset, 1.0, 0.0, true);
    }
    // The layout was activated above, so pos() is already the final place. With a final place of
    // (0, 0) on the way to the model step, the card slides from (40, 0) to (0, 0).
    slideAndFade(next, next->pos() + arrivingOffset, next->pos(), 0.0, 1.0, false);
}

// Runs both animations side by side in one group. The widget owns the effect and the group, so
// deleting it early also ends the animation.
void OnboardingView::slideAndFade(QWidget *widget, QPoint from, QPoint to, qreal fromOpacity, qreal toOpacity,
                                  bool deleteAfter)
{
    auto *fade = new QGraphicsOpacityEffect(widget);
    fade->setOpacity(fromOpacity);
    widget->setGraphicsEffect(fade);
    auto *group = new QParallelAnimationGroup(widget);
    // The fade runs on the effect, because a child widget has no opacity of its own to animate.
    auto *opacity = new QPropertyAnimation(fade, "opacity", group);
    opacity->setDuration(static_cast<int>(Motion::standard.count()));
    opacity->setStartValue(fromOpacity);
    opacity->setEndValue(toOpacity);
    auto *slide = new QPropertyAnimation(widget, "pos", group);
    slide->setDuration(static_cast<int>(Motion::standard.count()));
    // Only the slide takes the easing curve; the fade keeps Qt's linear course.
    slide->setEasingCurve(Motion::standardCurve);
    slide->setStartValue(from);
    slide->setEndValue(to);
    group->addAnimation(opacity);
    group->addAnimation(slide);
    // With the widget as context, the handler is not called once the widget is gone. A card that
    // stays drops its effect, which also deletes it; otherwise each repaint would keep going
    // through an offscreen picture.
    connect(group, &QParallelAnimationGroup::finished, widget, [widget, deleteAfter] {
        if (deleteAfter)
            widget->deleteLater();
        else
            widget->setGraphicsEffect(nullptr);
    });
    // The group deletes itself and the two animations in it when it ends, so no pointer to it is
    // kept.
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// Brings the whole account card in line with the controller. It runs after each change of key or
// status and after the eye is clicked, so it has to give the same result when nothing has changed.
void OnboardingView::refreshAccount()
{
    const OnboardingController &c = *m_controller;
    // After the user's own edit the texts already agree. Setting the text again would throw the
    // cursor to the end while someone types in the middle of the key.
    if (m_keyField->text() != c.key())
        m_keyField->setText(c.key());
    const bool shown = m_keyField->echoMode() == QLineEdit::Normal;
    // Icon and name tell what a click will do, not the present state: a shown key gets the crossed
    // eye and “Hide key”.
    m_eyeButton->setIcon(fieldIcon(shown ? QStringLiteral("eye.slash") : QStringLiteral("eye")));
    m_pasteButton->setIcon(fieldIcon(QStringLiteral("doc.on.clipboard")));
    m_eyeButton->setAccessibleName(shown ? QStringLiteral("Hide key") : QStringLiteral("Show key"));
    m_eyeButton->setToolTip(m_eyeButton->accessibleName());

    const KeyStatus &status = c.status();
    const bool checking = status.is(KeyStatus::Case::checking);
    m_continueButton->setText(checking ? QStringLiteral("Verifying…") : QStringLiteral("Continue"));
    m_continueButton->setEnabled(c.canContinue());
    m_continueProgress->setVisible(checking);
    // The new label may have another width while the button keeps its size, so no resize event
    // would move the indicator.
    placeContinueProgress();

    // While a check runs, the button's label and indicator report it and the line stays empty,
    // which also clears the result of an earlier check.
    switch (status.kind()) {
    case KeyStatus::Case::unchecked:
    case KeyStatus::Case::checking:
        m_statusLine->clear();
        break;
    case KeyStatus::Case::valid:
        m_statusLine->setStatus(QStringLiteral("checkmark.seal.fill"), QStringLiteral("Key verified"),
                                ColorRole::success);
        break;
    case KeyStatus::Case::invalid:
        m_statusLine->setStatus(QStringLiteral("xmark.octagon.fill"),
                                QStringLiteral("That key was rejected. Check it and try again."), ColorRole::danger);
        break;
    case KeyStatus::Case::unknown:
        m_statusLine->setStatus(QStringLiteral("exclamationmark.triangle.fill"),
                                QStringLiteral("Couldn't verify: ") + status.reason(), ColorRole::warning);
        break;
    }
    // Saving unchecked is offered only when the check gave no verdict; a rejected key does not get
    // the offer.
    m_saveAnywayButton->setVisible(status.is(KeyStatus::Case::unknown));
}

// Measures the label to find its left edge, then steps back by the gap and the indicator's side.
// With a button 200 wide, a label of 60 and a side of 16, that is 70 - 6 - 16 = 48, so the
// indicator ends at 64, 6 before the label. A label too wide for that gives a negative place,
// which is raised to 0.
void OnboardingView::placeContinueProgress()
{
    // Just before the centred label.
    const int side = ActivityIndicator::smallSide;
    const int textWidth = QFontMetrics(m_continueButton->font()).horizontalAdvance(m_continueButton->text());
    const int left = (m_continueButton->width() - textWidth) / 2 - progressSpacing - side;
    m_continueProgress->move(std::max(0, left), (m_continueButton->height() - side) / 2);
}

// Only looks on and does not consume the resize. The button already has its new size when the
// event arrives, so the place can be worked out at once.
bool OnboardingView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_continueButton && event->type() == QEvent::Resize)
        placeContinueProgress();
    return QWidget::eventFilter(watched, event);
}

// Refills the picker from scratch and then restores the selection by model id, since row numbers
// change with the catalog.
void OnboardingView::refreshModels()
{
    const QList<OnboardingController::ModelEntry> entries = m_controller->modelEntries();
    // Clearing, adding and selecting would otherwise announce changes of the current entry that
    // the user did not make.
    const QSignalBlocker block(m_modelPicker);
    m_modelPicker->clear();
    // The id travels as the entry's data; the pick handler and findData below both read it from
    // there.
    for (const OnboardingController::ModelEntry &entry : entries)
        m_modelPicker->addItem(entry.text, entry.id);
    // A combo box selects the first entry added to it, so the real choice has to be set. When no
    // entry carries the id, findData gives -1 and the picker shows no choice.
    m_modelPicker->setCurrentIndex(m_modelPicker->findData(m_controller->selectedModelID()));
    m_startButton->setEnabled(m_controller->canStart());
}

// Touches only the line under the picker: the picker and the start button stay usable while the
// catalog loads or has a warning.
void OnboardingView::refreshCatalogStatus()
{
    switch (m_controller->catalogStatus()) {
    case OnboardingController::CatalogStatus::none:
        m_catalogLine->clear();
        break;
    case OnboardingController::CatalogStatus::loading:
        m_catalogLine->setStatus(QStringLiteral("arrow.triangle.2.circlepath"),
                                 QStringLiteral("Loading available models…"), ColorRole::textSecondary);
        break;
    case OnboardingController::CatalogStatus::warning:
        m_catalogLine->setStatus(QStringLiteral("exclamationmark.triangle"), m_controller->catalogWarning(),
                                 ColorRole::warning);
        break;
    }
}

// Painted by the view itself, so it lies behind the header, the card and the footnote.
void OnboardingView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintBrandBackdrop(painter, rect(), backdropOpacity);
}

} // namespace quelvar
