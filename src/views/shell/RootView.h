#pragma once

#include "views/shell/MainViewParts.h"

#include <QPointer>
#include <QStackedWidget>

namespace quelvar {

class MainView;

// The main window's content: onboarding or the main screen, by the
// application model's route. Each route change builds the arriving screen
// afresh and deletes the one that leaves, with all its state. Whenever its
// content comes on screen it tells the model the window is interactive.
class RootView : public QStackedWidget {
    Q_OBJECT
public:
    explicit RootView(const ShellContext &context, MainViewParts parts = MainViewParts::standard(),
                      QWidget *parent = nullptr);

    // The screen shown now.
    QWidget *screen() const { return m_screen; }
    // The main screen while the main route shows, else null.
    MainView *mainView() const;

signals:
    // A new screen replaced the previous one.
    void screenChanged(QWidget *screen);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void updateScreen();

    ShellContext m_context;
    MainViewParts m_parts;
    QPointer<QWidget> m_screen;
};

} // namespace quelvar
