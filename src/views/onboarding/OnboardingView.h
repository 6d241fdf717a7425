#pragma once

#include "views/onboarding/OnboardingController.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace quelvar {

class ActivityIndicator;
class AppModel;
class CardFrame;
class StatusLine;
class ThemedLabel;

// The first-launch screen: the header, one card per step (the account step
// takes and checks the API key, the model step picks the default model and
// the telemetry opt-in) and a footnote. Its state lives in the controller and
// goes with the screen.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    static constexpr int cardWidth = 460;

    explicit OnboardingView(AppModel &app, QWidget *parent = nullptr);

    OnboardingController &controller() const { return *m_controller; }

    // The account step.
    QWidget *accountCard() const { return m_accountCard; }
    QLineEdit *keyField() const { return m_keyField; }
    QToolButton *eyeButton() const { return m_eyeButton; }
    QToolButton *pasteButton() const { return m_pasteButton; }
    QPushButton *continueButton() const { return m_continueButton; }
    QPushButton *getKeyButton() const { return m_getKeyButton; }
    QPushButton *saveAnywayButton() const { return m_saveAnywayButton; }
    // The status line's text; empty while it shows nothing.
    QString statusText() const;

    // The model step.
    QWidget *modelCard() const { return m_modelCard; }
    QComboBox *modelPicker() const { return m_modelPicker; }
    // The catalog line's text; empty while it shows nothing.
    QString catalogStatusText() const;
    QCheckBox *telemetryToggle() const { return m_telemetryToggle; }
    QPushButton *startButton() const { return m_startButton; }

    QString footnote() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildAccountCard();
    QWidget *buildModelCard();
    void showStep();
    // Moves `widget` from `from` to `to` while fading it, over the standard
    // duration; deletes it at the end when asked.
    void slideAndFade(QWidget *widget, QPoint from, QPoint to, qreal fromOpacity, qreal toOpacity,
                      bool deleteAfter);
    void refreshAccount();
    void refreshModels();
    void refreshCatalogStatus();
    void placeContinueProgress();

    OnboardingController *m_controller;
    QWidget *m_cards;
    QWidget *m_accountCard = nullptr;
    QLineEdit *m_keyField = nullptr;
    QToolButton *m_eyeButton = nullptr;
    QToolButton *m_pasteButton = nullptr;
    StatusLine *m_statusLine = nullptr;
    QPushButton *m_continueButton = nullptr;
    ActivityIndicator *m_continueProgress = nullptr;
    QPushButton *m_getKeyButton = nullptr;
    QPushButton *m_saveAnywayButton = nullptr;
    QWidget *m_modelCard = nullptr;
    QComboBox *m_modelPicker = nullptr;
    StatusLine *m_catalogLine = nullptr;
    QCheckBox *m_telemetryToggle = nullptr;
    QPushButton *m_startButton = nullptr;
    ThemedLabel *m_footnote = nullptr;
};

} // namespace quelvar
