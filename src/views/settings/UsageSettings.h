#pragma once

#include "views/settings/UsageSummary.h"

#include <QList>
#include <QMetaObject>
#include <QSet>
#include <QWidget>

class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace quelvar {

class AppModel;
class SettingsSection;

// A 5 px capsule track with the share `fraction` filled in the accent
// colour, never less than a 3 px sliver.
class UsageBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int barHeight = 5;
    static constexpr qreal minimumFill = 3;

    explicit UsageBar(double fraction, QWidget *parent = nullptr);
    double fraction() const { return m_fraction; }
    // The filled width for a bar `width` wide.
    static qreal fillWidth(double fraction, qreal width);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_fraction;
};

// The Usage tab: tokens and estimated spend over every session, broken down
// by model and by the costliest sessions, and the per-session budget. The
// figures are worked out again at most once per event-loop turn after the
// model or a session changes.
class UsageSettings : public QWidget {
    Q_OBJECT
public:
    explicit UsageSettings(AppModel &app, QWidget *parent = nullptr);

    const UsageSummary &summary() const { return m_summary; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void scheduleRefresh();
    void refresh();
    void watchSessions();
    void loadPrices();
    void showBudget();

    AppModel &m_app;
    UsageSummary m_summary;
    QLabel *m_totalTokens;
    QLabel *m_spend;
    SettingsSection *m_byModel;
    SettingsSection *m_topSessions;
    QDoubleSpinBox *m_budget;
    QPushButton *m_budgetOff;
    QList<QMetaObject::Connection> m_sessionConnections;
    QSet<QString> m_pricesAsked;
    bool m_refreshPending = false;
};

} // namespace quelvar
