/*
 * Ties the runtime path and the wire protocol to the AppModel in both directions, and shows
 * whether the runtime was found. Writes hang on signals that only the user's input raises, while
 * model signals refresh the controls, so a refresh is not written back. The constructor fills each
 * control once itself, since signals report only later changes.
 */
#include "views/settings/AgentSettings.h"

#include "services/BrenvaldiumAPI.h"
#include "state/AppModel.h"
#include "views/settings/SettingsForm.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

// The value is stored with each combo entry and looked up from there, so the order here decides
// only how the entries are listed.
constexpr std::pair<WireAPI, const char *> wireOptions[] = {
    {WireAPI::providerDefault, "Automatic"},
    {WireAPI::responses, "Responses API"},
    {WireAPI::chat, "Chat Completions"},
};

} // namespace

AgentSettings::AgentSettings(AppModel &app, QWidget *parent) : QWidget(parent), m_app(app)
{
    SettingsForm *form = SettingsForm::fill(this);

    auto *runtime = form->addSection(QStringLiteral("Agent runtime"));
    m_runtime = statusValue();
    runtime->addRow(QStringLiteral("Runtime"), m_runtime);

    m_path = new QLineEdit;
    m_path->setObjectName(QStringLiteral("settings.codex-path"));
    m_path->setPlaceholderText(QStringLiteral("Custom runtime path (optional)"));
    m_path->setAccessibleName(QStringLiteral("Custom runtime path (optional)"));
    m_path->setFont(Fonts::monospacedStyle(TextStyle::callout));
    m_path->setText(m_app.codexPathOverride());
    runtime->addWidget(m_path);
    // textEdited fires for the user's typing and not for setText, so showing the model's path does
    // not store it again.
    connect(m_path, &QLineEdit::textEdited, this, [this](const QString &text) { m_app.setCodexPathOverride(text); });
    connect(&m_app, &AppModel::codexPathOverrideChanged, this, [this] {
        // While the user types, the model's signal may come back with the text already in the
        // field. Setting it again would throw the cursor to the end, so equal text is left alone.
        if (m_path->text() != m_app.codexPathOverride())
            m_path->setText(m_app.codexPathOverride());
    });

    auto *redetect = new QPushButton(QStringLiteral("Re-detect runtime"));
    redetect->setAutoDefault(false);
    runtime->addLeading(redetect);
    runtime->setFooter(QStringLiteral("Brenvaldium uses a local runtime to execute your tasks. It's auto-detected — "
                                      "only set a custom path if detection fails."));
    connect(redetect, &QPushButton::clicked, this, [this] { m_app.resolveCodex(); });

    auto *gateway = form->addSection(QStringLiteral("Gateway"));
    m_wire = new QComboBox;
    m_wire->setObjectName(QStringLiteral("settings.wire-protocol"));
    for (const auto &[value, title] : wireOptions)
        m_wire->addItem(QString::fromLatin1(title), static_cast<int>(value));
    gateway->addRow(QStringLiteral("Wire protocol"), m_wire);
    gateway->setFooter(gatewayFooter());
    // Looks the entry up by its stored value, not its position. A value not in wireOptions gives
    // -1, which leaves the combo blank.
    auto showWire = [this] { m_wire->setCurrentIndex(m_wire->findData(static_cast<int>(m_app.wireAPI()))); };
    showWire();
    connect(&m_app, &AppModel::wireAPIChanged, this, showWire);
    // activated comes from the user's pick only; the setCurrentIndex in showWire does not raise
    // it.
    connect(m_wire, &QComboBox::activated, this,
            [this](int index) { m_app.setWireAPI(static_cast<WireAPI>(m_wire->itemData(index).toInt())); });

    connect(&m_app, &AppModel::runtimeStatusChanged, this, &AgentSettings::showRuntime);
    connect(&m_app, &AppModel::resolvedCodexPathChanged, this, &AgentSettings::showRuntime);
    showRuntime();
}

QString AgentSettings::gatewayFooter()
{
    // Drops the slash that ends a path, so a base ending in "/api/" reads "/api/v1" and not
    // "/api//v1".
    QString base = BrenvaldiumAPI::host().toString(QUrl::StripTrailingSlash);
    return QStringLiteral("Connected to ") + base + QStringLiteral("/v1");
}

void AgentSettings::showRuntime()
{
    if (m_app.codexAvailable())
        m_runtime->set(QStringLiteral("Ready"), QStringLiteral("checkmark.circle.fill"), ColorRole::success);
    else
        m_runtime->set(QStringLiteral("Not found"), QStringLiteral("exclamationmark.triangle.fill"),
                       ColorRole::warning);
}

} // namespace quelvar
