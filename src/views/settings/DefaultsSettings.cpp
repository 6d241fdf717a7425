/*
 * Shows the model's defaults for new sessions and writes the user's picks back to it. Two
 * refreshers share the work: fillModels rebuilds the model combo when the catalog or the selected
 * id changes, and showChoices sets the other controls and both footers from the AppModel's current
 * values. The controls hold no state of their own beyond what these two put there. Picks go the
 * other way through signals that code changes do not raise, so a refresh cannot overwrite a stored
 * default.
 */
#include "views/settings/DefaultsSettings.h"

#include "state/AppModel.h"
#include "views/settings/SettingsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

// Makes a combo whose entries carry their enum value as an int, which the handlers cast back.
// Callers have to name E, because it cannot be deduced from nested braces.
template <typename E>
QComboBox *picker(const QString &objectName, std::initializer_list<std::pair<E, const char *>> options)
{
    auto *combo = new QComboBox;
    combo->setObjectName(objectName);
    for (const auto &[value, title] : options)
        combo->addItem(QString::fromUtf8(title), static_cast<int>(value));
    return combo;
}

// Finds the entry by stored value, so the listing order is free to change. An unlisted value gives
// -1 and a blank combo.
void select(QComboBox *combo, int value) { combo->setCurrentIndex(combo->findData(value)); }

} // namespace

QString DefaultsSettings::sandboxFooter(SandboxMode mode)
{
    switch (mode) {
    case SandboxMode::readOnly:
        return QStringLiteral("Agent can read files and run read-only commands, but cannot edit your repo.");
    case SandboxMode::workspaceWrite:
        return QStringLiteral("Agent can edit files inside the repo and run commands in a sandbox. Recommended.");
    case SandboxMode::dangerFullAccess:
        return QStringLiteral("No sandbox. The agent can run any command with full access. Use with care.");
    }
    // Reached only by a value outside the enumerators, which gets an empty footer.
    return {};
}

// Joins three paragraphs with blank lines: the engine, the policy, and a fixed one on isolation
// that appears whether or not isolation is on. For exec with never, that is "Runs each turn to
// completion…", then "The agent never pauses for approval…", then the worktree text.
QString DefaultsSettings::agentFooter(EngineKind engine, ApprovalPolicy policy)
{
    // Any engine other than appServer gets the one-shot sentence, so a new kind would need its own
    // branch here.
    const QString engineSentence =
        engine == EngineKind::appServer
            ? QStringLiteral("Streams the agent's work with live approve/deny prompts for commands and edits.")
            : QStringLiteral("Runs each turn to completion with the chosen sandbox — no approval prompts.");
    QString policySentence;
    switch (policy) {
    case ApprovalPolicy::untrusted:
        policySentence = QStringLiteral("Approve every command and edit before it runs. Safest.");
        break;
    case ApprovalPolicy::onRequest:
        policySentence =
            QStringLiteral("The agent runs trusted actions and asks you when it needs approval. Recommended.");
        break;
    case ApprovalPolicy::onFailure:
        policySentence = QStringLiteral("The agent runs in the sandbox and only asks if something fails.");
        break;
    case ApprovalPolicy::never:
        policySentence = QStringLiteral("The agent never pauses for approval. Fully autonomous.");
        break;
    }
    return engineSentence + QStringLiteral("\n\n") + policySentence + QStringLiteral("\n\n") +
           QStringLiteral("With isolation on, each new session works in its own git worktree (a separate branch) so "
                          "parallel sessions never clash. Off by default — sessions edit your repo directly.");
}

DefaultsSettings::DefaultsSettings(AppModel &app, QWidget *parent) : QWidget(parent), m_app(app)
{
    SettingsForm *form = SettingsForm::fill(this);

    m_newSessions = form->addSection(QStringLiteral("Defaults for new sessions"));
    m_model = new QComboBox;
    m_model->setObjectName(QStringLiteral("defaults.model"));
    // By default a combo fixes its width when first shown. This one is refilled later, so it has
    // to follow its contents.
    m_model->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_newSessions->addRow(QStringLiteral("Model"), m_model);
    m_sandbox = picker<SandboxMode>(QStringLiteral("defaults.sandbox"),
                                    {{SandboxMode::readOnly, "Read only"},
                                     {SandboxMode::workspaceWrite, "Workspace write"},
                                     {SandboxMode::dangerFullAccess, "Full access"}});
    m_newSessions->addRow(QStringLiteral("Sandbox"), m_sandbox);

    m_agent = form->addSection(QStringLiteral("Agent"));
    m_engine = picker<EngineKind>(QStringLiteral("defaults.engine"),
                                  {{EngineKind::appServer, "Interactive (approvals)"},
                                   {EngineKind::exec, "Simple (one-shot)"}});
    m_agent->addRow(QStringLiteral("Engine"), m_engine);
    m_approvals = picker<ApprovalPolicy>(QStringLiteral("defaults.approvals"),
                                         {{ApprovalPolicy::untrusted, "Ask every time"},
                                          {ApprovalPolicy::onRequest, "Ask when needed"},
                                          {ApprovalPolicy::onFailure, "Ask on failure"},
                                          {ApprovalPolicy::never, "Never ask"}});
    m_agent->addRow(QStringLiteral("Approvals"), m_approvals);
    m_isolate = new QCheckBox(QStringLiteral("Isolate sessions in a git worktree"));
    m_isolate->setObjectName(QStringLiteral("defaults.isolate"));
    m_agent->addWidget(m_isolate);

    auto *catalog = form->addSection();
    m_refresh = new QPushButton(QStringLiteral("Refresh model catalog"));
    m_refresh->setAutoDefault(false);
    catalog->addLeading(m_refresh);

    // Only the user's picks write: refills and model changes never do.
    connect(m_model, &QComboBox::activated, this,
            [this](int index) { m_app.setSelectedModelID(m_model->itemData(index).toString()); });
    connect(m_sandbox, &QComboBox::activated, this, [this](int index) {
        m_app.setSandbox(static_cast<SandboxMode>(m_sandbox->itemData(index).toInt()));
    });
    connect(m_engine, &QComboBox::activated, this, [this](int index) {
        m_app.setEngineKind(static_cast<EngineKind>(m_engine->itemData(index).toInt()));
    });
    connect(m_approvals, &QComboBox::activated, this, [this](int index) {
        m_app.setApprovalPolicy(static_cast<ApprovalPolicy>(m_approvals->itemData(index).toInt()));
    });
    // clicked and not toggled: the setChecked in showChoices raises toggled, which would write the
    // model's own value back to it.
    connect(m_isolate, &QCheckBox::clicked, this, [this](bool on) { m_app.setIsolateSessions(on); });
    connect(m_refresh, &QPushButton::clicked, this, [this] { m_app.loadModels(false); });

    connect(&m_app, &AppModel::modelsChanged, this, &DefaultsSettings::fillModels);
    connect(&m_app, &AppModel::selectedModelIDChanged, this, &DefaultsSettings::fillModels);
    // The signals can share one list because they have the same type; one with other parameters
    // would need its own connect.
    for (auto signal : {&AppModel::sandboxChanged, &AppModel::engineKindChanged, &AppModel::approvalPolicyChanged,
                        &AppModel::isolateSessionsChanged, &AppModel::modelsLoadingChanged})
        connect(&m_app, signal, this, &DefaultsSettings::showChoices);
    // Signals tell only of later changes, so both refreshers run once here, after every control
    // and section they use exists.
    fillModels();
    showChoices();
}

// Rebuilds the list from scratch and then restores the selection by id. Adding the first entry to
// an empty combo selects it, so without the last step the catalog's first model would appear to be
// chosen.
void DefaultsSettings::fillModels()
{
    const QString selected = m_app.selectedModelID();
    m_model->clear();
    // With no catalog yet, a single entry stands in for the list. It carries the stored id as its
    // data, so the lookup below finds it and the combo is not blank.
    if (m_app.models().isEmpty()) {
        m_model->addItem(selected.isEmpty() ? QStringLiteral("Load models first") : selected, selected);
    } else {
        // A model without a display name is listed by its id. The id is the stored data either
        // way, and that is what a pick writes.
        for (const BrenvaldiumModel &model : m_app.models())
            m_model->addItem(model.displayName.value_or(model.id), model.id);
    }
    // A stored model the catalog lacks selects nothing.
    m_model->setCurrentIndex(m_model->findData(selected));
}

// Serves several signals, so it refreshes everything and does not ask what changed. The agent
// footer depends on both engine and policy, and so has to be rebuilt when either one changes.
void DefaultsSettings::showChoices()
{
    select(m_sandbox, static_cast<int>(m_app.sandbox()));
    select(m_engine, static_cast<int>(m_app.engineKind()));
    select(m_approvals, static_cast<int>(m_app.approvalPolicy()));
    m_isolate->setChecked(m_app.isolateSessions());
    // The button is off while a load runs; modelsLoadingChanged brings this method back to turn it
    // on again.
    m_refresh->setEnabled(!m_app.modelsLoading());
    m_newSessions->setFooter(sandboxFooter(m_app.sandbox()));
    m_agent->setFooter(agentFooter(m_app.engineKind(), m_app.approvalPolicy()));
}

void DefaultsSettings::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The combo keeps its present entries until modelsChanged arrives and fillModels replaces
    // them.
    m_app.loadModels(false);
}

} // namespace quelvar
