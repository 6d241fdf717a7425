/*
 * Builds the appearance, alerts and privacy sections over the AppModel and the Notifier.
 * Appearance and telemetry follow the model's signals and write the user's changes back. The alert
 * status has no such signal here: each show starts an asynchronous read, and applyStatus puts the
 * answer in the label, the button and the footer. m_generation lets only the newest read through.
 */
#include "views/settings/GeneralSettings.h"

#include "state/AppModel.h"
#include "state/Notifier.h"
#include "views/settings/SettingsForm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>

namespace quelvar {

// The button group is not a widget and no layout takes it in, so it gets this tab as its parent,
// which deletes it.
GeneralSettings::GeneralSettings(AppModel &app, Notifier &notifier, QWidget *parent)
    : QWidget(parent), m_app(app), m_notifier(notifier), m_appearance(new QButtonGroup(this))
{
    SettingsForm *form = SettingsForm::fill(this);

    // Appearance: three exclusive buttons side by side.
    auto *appearance = form->addSection(QStringLiteral("Appearance"));
    auto *segments = new QWidget;
    segments->setObjectName(QStringLiteral("settings.appearance"));
    auto *segmentsLayout = new QHBoxLayout(segments);
    segmentsLayout->setContentsMargins(0, 0, 0, 0);
    segmentsLayout->setSpacing(0);
    const std::pair<Appearance, const char *> options[] = {
        {Appearance::system, "System"}, {Appearance::light, "Light"}, {Appearance::dark, "Dark"}};
    for (const auto &[value, title] : options) {
        auto *button = new QPushButton(QString::fromLatin1(title), segments);
        button->setCheckable(true);
        button->setAutoDefault(false);
        // The enum value doubles as the button's id: idClicked hands it back for the cast below,
        // and showAppearance finds the button by it.
        m_appearance->addButton(button, static_cast<int>(value));
        segmentsLayout->addWidget(button);
    }
    m_appearance->setExclusive(true);
    appearance->addRow(QStringLiteral("Appearance"), segments);
    appearance->setFooter(QStringLiteral("Choose Light, Dark, or follow the system setting."));
    // idClicked follows a click and not setChecked, so showing the model's appearance does not set
    // it again.
    connect(m_appearance, &QButtonGroup::idClicked, this,
            [this](int id) { m_app.setAppearance(static_cast<Appearance>(id)); });
    connect(&m_app, &AppModel::appearanceChanged, this, &GeneralSettings::showAppearance);
    showAppearance();

    // Turn-finished alerts.
    m_alerts = form->addSection();
    auto *value = new QWidget;
    auto *valueLayout = new QHBoxLayout(value);
    valueLayout->setContentsMargins(0, 0, 0, 0);
    m_statusLabel = statusValue(value);
    m_openSettings = new QPushButton(QStringLiteral("Open Notification Settings…"), value);
    m_openSettings->setAutoDefault(false);
    valueLayout->addWidget(m_statusLabel);
    valueLayout->addWidget(m_openSettings);
    connect(m_openSettings, &QPushButton::clicked, this, [this] { m_notifier.openSystemSettings(); });
    m_alerts->addRow(QStringLiteral("Turn-finished alerts"), value);
    // Gives the row a definite state until the first answer arrives. It uses the label, the button
    // and the section, so it has to come after all three.
    applyStatus(std::nullopt);

    // Privacy.
    auto *privacy = form->addSection(QStringLiteral("Privacy"));
    m_telemetry = new QCheckBox(QStringLiteral("Share anonymous reliability metrics"));
    m_telemetry->setObjectName(QStringLiteral("settings.reliability-telemetry"));
    // Set before toggled is connected, so showing the stored choice does not write it.
    m_telemetry->setChecked(m_app.telemetryEnabled());
    privacy->addWidget(m_telemetry);
    privacy->setFooter(QStringLiteral(
        "Optional. Sends only coarse timings, failure categories, retry counts, feature completion, app version, "
        "and operating system major version. Never sends prompts, output, repository details, filenames, account "
        "identifiers, or API keys."));
    // toggled also fires when the model's signal sets the box, which hands the model the value it
    // already has. It goes no further, because setChecked raises nothing when the state is
    // unchanged.
    connect(m_telemetry, &QCheckBox::toggled, this, [this](bool on) { m_app.setTelemetryEnabled(on); });
    connect(&m_app, &AppModel::telemetryEnabledChanged, this,
            [this] { m_telemetry->setChecked(m_app.telemetryEnabled()); });
}

void GeneralSettings::showAppearance()
{
    // An appearance without a button gives null and leaves the buttons as they are. Otherwise,
    // checking one unchecks the others, as the group is exclusive.
    if (QAbstractButton *button = m_appearance->button(static_cast<int>(m_app.appearance())))
        button->setChecked(true);
}

// An empty optional equals none of the values compared, so before the first answer the footer is
// the general sentence, as it is for authorized.
QString GeneralSettings::alertsFooter(std::optional<NotificationAuthorization> status)
{
    if (status == NotificationAuthorization::denied)
        return QStringLiteral("Notifications are turned off for Quelvar in your desktop's notification settings, so "
                              "you won't be alerted when a background turn finishes.");
    if (status == NotificationAuthorization::unavailable)
        return QStringLiteral("No notification service is running on this desktop, so you won't be alerted when a "
                              "background turn finishes.");
    return QStringLiteral("Alerts you when an agent turn finishes while Quelvar isn't the active app.");
}

// When alerts are denied, the settings button takes the label's place, since the user has to
// change that outside the app. The label still gets the last branch's text but is hidden, so "Not
// yet requested" is seen only for an empty status or one without a branch of its own.
void GeneralSettings::applyStatus(std::optional<NotificationAuthorization> status)
{
    m_status = status;
    const bool denied = status == NotificationAuthorization::denied;
    m_openSettings->setVisible(denied);
    m_statusLabel->setVisible(!denied);
    if (status == NotificationAuthorization::authorized)
        m_statusLabel->set(QStringLiteral("On"), QStringLiteral("checkmark.circle.fill"), ColorRole::success);
    else if (status == NotificationAuthorization::unavailable)
        m_statusLabel->set(QStringLiteral("Unavailable"), QStringLiteral("exclamationmark.triangle"),
                           ColorRole::textSecondary);
    else
        m_statusLabel->set(QStringLiteral("Not yet requested"), QStringLiteral("questionmark.circle"),
                           ColorRole::textSecondary);
    m_alerts->setFooter(alertsFooter(status));
}

void GeneralSettings::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each show takes a new number. If the tab is shown twice before an answer, the reads carry 1
    // and 2, and only the second is applied.
    readStatus(this, &m_notifier, ++m_generation);
}

// Static and given a QPointer, because the tab may be gone when the answer comes; a member
// coroutine would come back to a dangling `this`.
QCoro::Task<> GeneralSettings::readStatus(QPointer<GeneralSettings> self, Notifier *notifier, int generation)
{
    const NotificationAuthorization status = co_await notifier->authorizationStatus();
    // A tab closed meanwhile, or shown again since, takes no answer.
    if (self && self->m_generation == generation)
        self->applyStatus(status);
}

} // namespace quelvar
