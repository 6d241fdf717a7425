#pragma once

#include "state/ArenaController.h"
#include "theme/Motion.h"
#include "theme/Theme.h"
#include "views/sheets/PromptRow.h"
#include "views/sheets/Sheet.h"

#include <QList>
#include <QMessageBox>
#include <QPointer>

#include <memory>

class QLabel;

class QPushButton;
class QStackedWidget;
class QToolButton;
class QVariantAnimation;

namespace quelvar {

class AppModel;
class ArenaPane;
class ChatSession;
class Clock;
class ThemedLabel;

class Spinner;

// The model arena over a chat screen: one prompt raced by two or three
// competitors side by side, each in its own pane, and one result adopted.
// The sheet owns its ArenaController: showing it starts the set-up, and its
// end, whatever caused it (Done, a discard, an adoption, the host closing
// it, its destruction), tears the arena down once. Escape, the window's
// close button and reject() go through the controller's close request.
class ArenaSheet : public Sheet {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 980;
    static constexpr int wideSheetWidth = 1320;
    static constexpr int sheetHeight = 640;
    // The width follows the third competitor with an ease-in-out.
    static constexpr Motion::Duration widthChange{200};

    ArenaSheet(std::shared_ptr<ChatSession> parent, AppModel &app, ArenaMode initialMode, QWidget *parentWidget,
               Clock *clock = nullptr);
    ~ArenaSheet() override;

    ArenaController &arena() const { return *m_arena; }

    // The header's subtitle for the current mode, competitor count and the
    // parent's changed files.
    QString description() const;
    // The width the sheet is heading for (the animation may still be on its
    // way).
    int targetWidth() const;
    // The width the sheet has now, and where it is drawn in its window:
    // the whole window, except where the compositor places windows (see
    // drawnCentred()).
    int cardWidth() const;
    QRect cardRect() const;
    // Whether the sheet's window keeps the widest width and the sheet is
    // drawn in the middle of it, so it widens about its centre without its
    // window moving.
    bool drawnCentred() const { return m_drawnCentred; }

    // ---- parts, for hosts and tests
    ThemedLabel *descriptionLabel() const { return m_description; }
    QPushButton *thirdButton() const { return m_third; }
    Spinner *thirdSpinner() const { return m_thirdSpinner; }
    QPushButton *doneButton() const { return m_done; }
    // The body shown now: the set-up error view, the preparing view or the race.
    QWidget *body() const;
    QWidget *setupErrorView() const { return m_setupErrorView; }
    ThemedLabel *setupErrorLabel() const { return m_setupErrorLabel; }
    QWidget *preparingView() const { return m_preparingView; }
    QWidget *raceView() const { return m_raceView; }
    // The competitors' panes, left to right.
    QList<ArenaPane *> panes() const;
    PromptField *field() const { return m_prompt->field(); }
    QToolButton *sendButton() const { return m_prompt->sendButton(); }
    QToolButton *stopButton() const { return m_prompt->stopButton(); }
    // The colour the send button is drawn in.
    ColorRole sendRole() const { return m_prompt->sendRole(); }
    QMessageBox *discardDialog() const { return m_discardBox; }
    QMessageBox *removeThirdDialog() const { return m_removeThirdBox; }
    QMessageBox *alert() const { return m_alertBox; }

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void onDismissed() override;
    // Carries a quit this sheet held up on, once nothing keeps it open but
    // its usual question.
    void carryQuitOn();

private:
    QWidget *makeHeader();
    QWidget *makeSetupErrorView();
    QWidget *makePreparingView();
    QWidget *makeRaceView();
    void connectArena();

    void updateBody();
    void updateDescription();
    void updateThirdButton();
    void updateComposer();
    void updatePanes();
    void placePanes();
    void orderTabs();
    void updateWidth();
    void setWidthCentred(int width);
    void updateDiscardDialog();
    void updateRemoveThirdDialog();
    void updateAlert();
    ArenaPane *makePane(const std::shared_ptr<ChatSession> &session);
    QMessageBox *question(const QString &title, const QString &message, const QString &destructive,
                          const QString &objectName);

    AppModel &m_app;
    Clock *m_clock;
    std::unique_ptr<ArenaController> m_arena;
    std::shared_ptr<ChatSession> m_parentSession;

    ThemedLabel *m_description = nullptr;
    QPushButton *m_third = nullptr;
    Spinner *m_thirdSpinner = nullptr;
    QPushButton *m_done = nullptr;

    QStackedWidget *m_body = nullptr;
    QWidget *m_setupErrorView = nullptr;
    ThemedLabel *m_setupErrorLabel = nullptr;
    QWidget *m_preparingView = nullptr;
    QWidget *m_raceView = nullptr;
    QWidget *m_paneRow = nullptr;
    QPointer<ArenaPane> m_leftPane;
    QPointer<ArenaPane> m_rightPane;
    QPointer<ArenaPane> m_thirdPane;
    PromptRow *m_prompt = nullptr;

    QPointer<QMessageBox> m_discardBox;
    QPointer<QMessageBox> m_removeThirdBox;
    QPointer<QMessageBox> m_alertBox;
    QVariantAnimation *m_widthAnimation = nullptr;
    bool m_drawnCentred = false;
    // The user's quit waits for this sheet: for the answer to its question,
    // or for the merge that keeps it open.
    bool m_holdsQuit = false;
    int m_cardWidth = 0;
};

} // namespace quelvar
