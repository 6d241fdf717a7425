#pragma once

#include <QToolButton>

#include <functional>

class QLabel;

namespace quelvar {

class AppModel;
class BackgroundActivity;
class Spinner;

// The toolbar button that tells how much agent work runs across all
// sessions: "circle.dotted" while nothing runs, else a small spinner and the
// count. A click only calls `onPresent`; showing the list is the host's work.
class BackgroundActivityButton final : public QToolButton {
    Q_OBJECT
public:
    BackgroundActivityButton(AppModel &app, std::function<void()> onPresent, QWidget *parent = nullptr);

    // The count as shown (0 when the symbol shows).
    int shownCount() const { return m_shown; }

    QSize sizeHint() const override;

private:
    void refresh();

    BackgroundActivity *m_activity;
    std::function<void()> m_onPresent;
    Spinner *m_spinner;
    QLabel *m_count;
    int m_shown = -1;
};

} // namespace quelvar
