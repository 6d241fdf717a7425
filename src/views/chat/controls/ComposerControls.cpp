/*
 * Builds the composer's row of controls and keeps it in step with the session. The constructor
 * creates the widgets and connects session and app signals to refresh(), which reads the session
 * and the composer's inputs afresh and pushes the result into the widgets. The pickers read and
 * write the session through lambdas, while attaching, stopping, choosing a model and sending go to
 * the composer. The composer, session and app are held by reference, so they must stay alive as
 * long as the row uses them. The popup about a locked model is built on demand, and a new one
 * replaces the last.
 */
#include "views/chat/controls/ComposerControls.h"

#include "core/ShortModelName.h"
#include "services/LocalReliabilityMonitor.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/chat/composer/ComposerView.h"
#include "views/chat/controls/ControlLabel.h"
#include "views/components/PopupPlacement.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/ThemedLabel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int itemSpacing = 2;
// The gap is a widget of this width with itemSpacing on both sides, so the attach button ends 2 +
// 2 + 2 = 6 px before the model button.
constexpr int attachTrailingSpace = 2;
constexpr int minimumFlexibleSpace = 8;
constexpr int lockedPopupWidth = 300;
constexpr int lockedPopupInset = 12;
constexpr int lockedPopupSpacing = 6;
constexpr int popupGap = 4;

// The list order is the order of the popup's rows, here from the tightest mode to the widest. A
// choice writes the enum value; the label and symbol are for display.
QList<ComposerControls::SandboxMenu::Option> sandboxOptions()
{
    return {
        {SandboxMode::readOnly, QStringLiteral("Read only"), QStringLiteral("eye")},
        {SandboxMode::workspaceWrite, QStringLiteral("Workspace write"), QStringLiteral("pencil.and.outline")},
        {SandboxMode::dangerFullAccess, QStringLiteral("Full access"), QStringLiteral("bolt.shield")},
    };
}

// Runs from asking every time to never asking, which is also the row order in the popup.
QList<ComposerControls::ApprovalMenu::Option> approvalOptions()
{
    return {
        {ApprovalPolicy::untrusted, QStringLiteral("Ask every time"), QStringLiteral("hand.raised")},
        {ApprovalPolicy::onRequest, QStringLiteral("Ask when needed"), QStringLiteral("questionmark.circle")},
        {ApprovalPolicy::onFailure, QStringLiteral("Ask on failure"), QStringLiteral("exclamationmark.triangle")},
        {ApprovalPolicy::never, QStringLiteral("Never ask"), QStringLiteral("bolt")},
    };
}

// "Auto" first, then one option per level the model supports, in order.
QList<ComposerControls::EffortMenu::Option> effortOptions(const std::vector<ReasoningEffort> &levels)
{
    // An empty optional stands for "Auto", so the session's optional effort needs no translation
    // in either direction.
    QList<ComposerControls::EffortMenu::Option> out{
        {std::nullopt, QStringLiteral("Auto"), QStringLiteral("wand.and.sparkles")}};
    for (const ReasoningEffort level : levels) {
        // There is no default case, so a level without a case here adds no row. Levels {low, high}
        // give three options: Auto, Low and High.
        switch (level) {
        case ReasoningEffort::low:
            out.push_back({level, QStringLiteral("Low"), QStringLiteral("gauge.with.dots.needle.33percent")});
            break;
        case ReasoningEffort::medium:
            out.push_back({level, QStringLiteral("Medium"), QStringLiteral("gauge.with.dots.needle.50percent")});
            break;
        case ReasoningEffort::high:
            out.push_back({level, QStringLiteral("High"), QStringLiteral("gauge.with.dots.needle.67percent")});
            break;
        case ReasoningEffort::xhigh:
            out.push_back({level, QStringLiteral("Very High"), QStringLiteral("gauge.with.dots.needle.100percent")});
            break;
        }
    }
    return out;
}

// Compares values only, since effortOptions() derives the label and symbol from the value. {Auto,
// Low} and {Auto, High} have the same size but differ at index 1, so they count as different.
bool sameOptions(const QList<ComposerControls::EffortMenu::Option> &a,
                 const QList<ComposerControls::EffortMenu::Option> &b)
{
    // Equal sizes also keep b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].value != b[i].value)
            return false;
    return true;
}

// The locked-model popup: why the model cannot change.
class LockedModelPopup final : public ControlPopup {
public:
    explicit LockedModelPopup(QWidget *parent) : ControlPopup(QStringLiteral("locked-model.detail"), parent)
    {
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(QStringLiteral("Model is locked for this thread"));
        setAccessibleDescription(ComposerControls::lockedModelText());
        // With the width fixed, only the height follows the content when the caller adjusts the
        // size: 300 less two insets of 12 leaves 276 px for the text to wrap in.
        setFixedWidth(lockedPopupWidth);

        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(lockedPopupInset, lockedPopupInset, lockedPopupInset, lockedPopupInset);
        column->setSpacing(lockedPopupSpacing);
        auto *titleRow = new QHBoxLayout;
        titleRow->setSpacing(lockedPopupSpacing);
        const int iconSize = qRound(Fonts::size(TextStyle::callout));
        auto *title = new ThemedLabel(QStringLiteral("Model is locked for this thread"), ColorRole::textPrimary,
                                      Fonts::style(TextStyle::callout, QFont::DemiBold), this);
        title->setObjectName(QStringLiteral("locked-model.title"));
        titleRow->addWidget(new SymbolIcon(QStringLiteral("lock.fill"), iconSize, ColorRole::textPrimary, this));
        // The stretch hands the title all the width that the icon leaves.
        titleRow->addWidget(title, 1);
        auto *body = new ThemedLabel(ComposerControls::lockedModelText(), ColorRole::textSecondary,
                                     Fonts::style(TextStyle::caption), this);
        body->setObjectName(QStringLiteral("locked-model.text"));
        body->setWordWrap(true);
        column->addLayout(titleRow);
        column->addWidget(body);
    }
};

CircleSymbolButton::Look attachLook()
{
    CircleSymbolButton::Look look;
    look.symbol = QStringLiteral("plus");
    look.symbolSize = 13;
    look.symbolColor = ColorRole::textSecondary;
    look.fill = ColorRole::surfaceInset;
    look.border = ThemeColor(ColorRole::border);
    look.diameter = 26;
    return look;
}

// Symbol and fill share one colour; the fill's low opacity is what keeps the symbol visible on it.
CircleSymbolButton::Look stopLook()
{
    CircleSymbolButton::Look look;
    look.symbol = QStringLiteral("stop.fill");
    look.symbolSize = 12;
    look.symbolColor = Brand::danger();
    look.fill = Brand::danger();
    look.fillOpacity = 0.12;
    look.diameter = 30;
    return look;
}

// The arrow is white in both states, so being disabled shows only in the fill: the tertiary text
// colour at half opacity instead of the full accent.
CircleSymbolButton::Look sendLook(bool enabled)
{
    CircleSymbolButton::Look look;
    look.symbol = QStringLiteral("arrow.up");
    look.symbolSize = 14;
    look.symbolColor = QColor(Qt::white);
    look.fill = enabled ? ThemeColor(Brand::accent()) : ThemeColor(ColorRole::textTertiary);
    look.fillOpacity = enabled ? 1.0 : 0.5;
    look.diameter = 30;
    return look;
}

} // namespace

ComposerControls::ComposerControls(ComposerView &composer, ChatSession &session, AppModel &app, QWidget *parent)
    : QWidget(parent)
    , m_composer(composer)
    , m_session(session)
    , m_app(app)
{
    setObjectName(QStringLiteral("composer.controls"));
    m_attach = new CircleSymbolButton(attachLook(), this);
    m_attach->setObjectName(QStringLiteral("composer.attach"));
    m_attach->setToolTip(QStringLiteral("Attach image"));
    m_attach->setAccessibleName(QStringLiteral("Attach image"));
    // A widget rather than layout spacing, so that refresh() can hide it together with the attach
    // button.
    m_attachGap = new QWidget(this);
    m_attachGap->setFixedSize(attachTrailingSpace, 1);

    m_model = new ControlLabel(this);
    m_model->setObjectName(QStringLiteral("composer.model"));

    // The two lambdas are the picker's link to the session: one reads the current effort, the
    // other writes a choice. It starts with "Auto" alone, and the refresh() at the end of the
    // constructor fills in the model's levels.
    m_effort = new EffortMenu([this] { return m_session.reasoningEffort(); },
                              [this](const std::optional<ReasoningEffort> &e) { m_session.setReasoningEffort(e); },
                              effortOptions({}), this);
    m_effort->setObjectName(QStringLiteral("composer.effort"));
    m_effort->setAccessibleName(QStringLiteral("Reasoning effort"));
    m_effort->setToolTip(QStringLiteral("Reasoning effort"));
    m_sandbox = new SandboxMenu([this] { return m_session.sandbox(); },
                                [this](const SandboxMode &mode) { m_session.setSandbox(mode); }, sandboxOptions(),
                                this);
    m_sandbox->setObjectName(QStringLiteral("composer.sandbox"));
    m_sandbox->setAccessibleName(QStringLiteral("Sandbox"));
    m_sandbox->setToolTip(QStringLiteral("Sandbox"));
    m_approval = new ApprovalMenu([this] { return m_session.approvalPolicy(); },
                                  [this](const ApprovalPolicy &policy) { m_session.setApprovalPolicy(policy); },
                                  approvalOptions(), this);
    m_approval->setObjectName(QStringLiteral("composer.approval"));
    m_approval->setAccessibleName(QStringLiteral("Approvals"));
    m_approval->setToolTip(QStringLiteral("Approvals"));

    m_stop = new CircleSymbolButton(stopLook(), this);
    m_stop->setObjectName(QStringLiteral("composer.stop"));
    m_stop->setToolTip(QStringLiteral("Stop the current turn"));
    m_stop->setAccessibleName(QStringLiteral("Stop the current turn"));
    // Starts in the disabled look; refresh() decides the real state before the constructor
    // returns.
    m_send = new CircleSymbolButton(sendLook(false), this);
    m_send->setObjectName(QStringLiteral("composer.send"));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(itemSpacing);
    // The element type is spelled out because the widgets have different pointer types, from which
    // no common list type could be deduced.
    for (QWidget *w : std::initializer_list<QWidget *>{m_attach, m_attachGap, m_model, m_effort, m_sandbox,
                                                        m_approval})
        row->addWidget(w, 0, Qt::AlignVCenter);
    // The fixed spacing is the least distance between the pickers and the buttons on the right;
    // the stretch after it takes whatever width is left over.
    row->addSpacing(minimumFlexibleSpace);
    row->addStretch(1);
    row->addWidget(m_stop, 0, Qt::AlignVCenter);
    row->addWidget(m_send, 0, Qt::AlignVCenter);

    // The action is looked up at each click, so one set after construction still works, and a
    // click with none set does nothing.
    connect(m_attach, &QAbstractButton::clicked, this, [this] {
        if (m_composer.actions().attach)
            m_composer.actions().attach();
    });
    connect(m_model, &QAbstractButton::clicked, this, &ComposerControls::modelClicked);
    connect(m_stop, &QAbstractButton::clicked, this, [this] {
        if (m_composer.actions().stop)
            m_composer.actions().stop();
    });
    // Sending and queueing take the same path: this row changes only the button's tooltip and
    // accessible name, and the composer handles the submission.
    connect(m_send, &QAbstractButton::clicked, this, [this] { m_composer.attemptSubmit(); });

    // Every property that refresh() reads from the session needs its signal here, or the row would
    // go stale. The signals must share one signature to fit in a single list.
    for (auto signal : {&ChatSession::modelIDChanged, &ChatSession::threadIdChanged, &ChatSession::statusChanged,
                        &ChatSession::autoRouteChanged, &ChatSession::reasoningEffortChanged,
                        &ChatSession::sandboxChanged, &ChatSession::approvalPolicyChanged,
                        &ChatSession::engineKindChanged, &ChatSession::workspacePreparationInProgressChanged,
                        &ChatSession::draftChanged})
        connect(&m_session, signal, this, &ComposerControls::refresh);
    for (auto signal : {&AppModel::modelsChanged, &AppModel::hasKeyChanged, &AppModel::runtimeStatusChanged,
                        &AppModel::resolvedCodexPathChanged})
        connect(&m_app, signal, this, &ComposerControls::refresh);
    // Must come last, since refresh() touches all the widgets made above. It also calls the
    // composer's inputs() and hasText(), so the composer has to be able to answer them by now.
    refresh();
}

ComposerControls::~ComposerControls()
{
    // The pointer is null if no popup was made or it is already gone, and deleting null does
    // nothing.
    delete m_lockedPopup;
}

// Amounts to automatic routing while the model is not locked, so "Auto" and the lock symbol cannot
// appear together.
bool ComposerControls::showsAuto() const
{
    return m_session.autoRoute() && !m_session.threadId() && m_session.status() != SessionStatus::running;
}

bool ComposerControls::modelLocked() const
{
    return m_session.threadId() || m_session.status() == SessionStatus::running;
}

// The first match wins: preparing the worktree outranks a running turn, and a running turn
// outranks canSend. Missing text is not considered, so a button disabled only because the field is
// empty still says "Send".
QString ComposerControls::sendTooltip() const
{
    if (m_session.workspacePreparationInProgress())
        return QStringLiteral("Preparing this session's isolated Git worktree");
    if (m_session.status() == SessionStatus::running)
        return QStringLiteral("Queue — runs after this turn");
    if (m_composer.inputs().canSend)
        return QStringLiteral("Send");
    return QStringLiteral("Add the agent runtime and an API key in Settings");
}

QString ComposerControls::lockedModelText()
{
    // A platform may have no standard key for New, which gives an empty string; the text then
    // falls back to Ctrl+N.
    const QString shortcut = QKeySequence(QKeySequence::New).toString(QKeySequence::NativeText);
    return QStringLiteral("Switching models mid-conversation confuses the agent. Start a new session (%1) or /fork "
                          "to use a different model — reasoning effort, sandbox, and approvals can still change here.")
        .arg(shortcut.isEmpty() ? QStringLiteral("Ctrl+N") : shortcut);
}

// Recomputes the whole row, whichever signal called it, so calling it again with nothing changed
// gives the same result.
void ComposerControls::refresh()
{
    // One copy of the inputs serves the whole pass, so the parts of the row agree with each other,
    // and the reference to its effort list below stays valid.
    const ComposerInputs inputs = m_composer.inputs();
    m_attach->setVisible(inputs.modelSupportsImages);
    m_attachGap->setVisible(inputs.modelSupportsImages);

    const bool locked = modelLocked();
    const QString trailing = locked ? QStringLiteral("lock.fill") : QStringLiteral("chevron.up");
    if (showsAuto())
        m_model->setContent(QStringLiteral("wand.and.stars"), QStringLiteral("Auto"), trailing, Brand::accent());
    else
        m_model->setContent(QStringLiteral("cpu"), shortModelName(m_session.modelID()), trailing,
                            ColorRole::textSecondary);
    m_model->setToolTip(locked ? QStringLiteral("Model is fixed for this thread — start a new session to change it")
                               : QStringLiteral("Change model — pick “Auto” to let the router choose from your "
                                                "first prompt"));
    // Reads the text back from the button, so it must follow setContent() to name the new model or
    // "Auto".
    m_model->setAccessibleName(QStringLiteral("Model: %1").arg(m_model->text()));

    const std::vector<ReasoningEffort> &levels = inputs.supportedEfforts;
    const auto efforts = effortOptions(levels);
    // The options are replaced only if the model's levels differ from those shown; otherwise just
    // the displayed choice is brought up to date.
    if (!sameOptions(efforts, m_effort->options()))
        m_effort->setOptions(efforts);
    else
        m_effort->refresh();
    // Tests the levels and not the options, because the options contain "Auto" even when the model
    // lists no levels.
    m_effort->setVisible(!levels.empty());
    m_sandbox->refresh();
    m_approval->refresh();
    m_approval->setVisible(m_session.engineKind() == EngineKind::appServer);

    m_stop->setVisible(m_session.status() == SessionStatus::running);
    // Both are needed: with canSend true and an empty field the button stays disabled. A running
    // turn does not disable it here, since the message can be queued.
    const bool enabled = inputs.canSend && m_composer.hasText();
    m_send->setEnabled(enabled);
    m_send->setLook(sendLook(enabled));
    m_send->setToolTip(sendTooltip());
    m_send->setAccessibleName(m_session.status() == SessionStatus::running ? QStringLiteral("Queue")
                                                                           : QStringLiteral("Send"));
}

void ComposerControls::modelClicked()
{
    // Noted before the lock is checked, so clicks that only open the explanation count too. The
    // monitor may be null.
    if (LocalReliabilityMonitor *monitor = LocalReliabilityMonitor::shared())
        monitor->noteAction(QStringLiteral("composer.model"));
    if (modelLocked()) {
        showLockedModelInfo();
        return;
    }
    if (m_composer.actions().pickModel)
        m_composer.actions().pickModel();
}

void ComposerControls::showLockedModelInfo()
{
    // While the popup is visible, another request leaves it as it is.
    if (lockedModelPopup())
        return;
    // A popup that was hidden but not yet destroyed may remain; it goes before its pointer is
    // overwritten.
    delete m_lockedPopup;
    auto *popup = new LockedModelPopup(this);
    // The size must be settled first, since the placement below is worked out from popup->size().
    popup->adjustSize();
    // The popup is positioned on the screen, so the button's rectangle is mapped to global
    // coordinates.
    const QRect button(m_model->mapToGlobal(QPoint(0, 0)), m_model->size());
    popup->move(PopupPlacement::aboveOrBelow(button, popup->size(), popupGap, button.left(),
                                             PopupPlacement::usableArea(m_model)));
    m_lockedPopup = popup;
    popup->show();
    popup->setFocus(Qt::PopupFocusReason);
}

} // namespace quelvar
