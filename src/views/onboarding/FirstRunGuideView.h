#pragma once

#include "views/components/ShadowOverflow.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;

namespace quelvar {

class ActivityIndicator;
class AppModel;
class FirstRunGuideState;
class ThemedLabel;

// The first-run guide: a one-line card above the detail pane with the
// stage's badge, title and detail, its primary button (or a progress
// indicator while the agent works) and a dismiss button.
class FirstRunGuideView : public QWidget {
    Q_OBJECT
public:
    explicit FirstRunGuideView(AppModel &app, QWidget *parent = nullptr);

    FirstRunGuideState &state() const { return *m_state; }
    QPushButton *primaryButton() const { return m_primary; }
    QToolButton *dismissButton() const { return m_dismiss; }
    ActivityIndicator *progress() const { return m_progress; }
    QString title() const;
    QString detail() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    // The card's shadow: its shape is the card, the guide less its outer
    // margins.
    ShadowOverflow::Shadow shadow() const;

    FirstRunGuideState *m_state;
    QWidget *m_badge;
    ThemedLabel *m_title;
    ThemedLabel *m_detail;
    QPushButton *m_primary;
    ActivityIndicator *m_progress;
    QToolButton *m_dismiss;
};

} // namespace quelvar
