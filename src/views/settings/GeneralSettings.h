#pragma once

#include "platform/NotificationBackend.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace quelvar {

class AppModel;
class Notifier;
class SettingsSection;
class SymbolLabel;

// The General tab: the appearance picker, whether turn-finished alerts can
// reach the user (read again each time the tab is shown), and the
// reliability-metrics opt-in.
class GeneralSettings : public QWidget {
    Q_OBJECT
public:
    GeneralSettings(AppModel &app, Notifier &notifier, QWidget *parent = nullptr);

    // The status last read; none before the first answer.
    std::optional<NotificationAuthorization> notificationStatus() const { return m_status; }

    static QString alertsFooter(std::optional<NotificationAuthorization> status);

protected:
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<> readStatus(QPointer<GeneralSettings> self, Notifier *notifier, int generation);
    void applyStatus(std::optional<NotificationAuthorization> status);
    void showAppearance();

    AppModel &m_app;
    Notifier &m_notifier;
    QButtonGroup *m_appearance;
    SymbolLabel *m_statusLabel;
    QPushButton *m_openSettings;
    SettingsSection *m_alerts;
    QCheckBox *m_telemetry;
    std::optional<NotificationAuthorization> m_status;
    int m_generation = 0;
};

} // namespace quelvar
