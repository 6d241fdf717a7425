#pragma once

#include "core/SessionInbox.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/SidebarListView.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;
class QVariantAnimation;

namespace quelvar {

class AppModel;
class AppUpdater;
class ChatSession;
class ClockTimer;
class MenuCommands;
class SessionRowDelegate;
class SidebarListModel;
struct Repository;
struct SessionListingRow;

// The sidebar column: the header with the new-session button, the search
// field, the inbox filter bar, the repositories with their sessions, the
// update banner and the footer. Its search text, filter and collapsed
// groups live as long as the view; nothing is stored.
class SidebarView : public QWidget {
    Q_OBJECT
public:
    // How long changes that come from the sessions are gathered before the
    // list follows them.
    static constexpr int coalesceMilliseconds = 100;

    // `updater` and `commands` may be null (no banner; the settings button
    // does nothing).
    SidebarView(AppModel &app, AppUpdater *updater, MenuCommands *commands, QWidget *parent = nullptr);
    ~SidebarView() override;

    // Makes the content of the pairing popover in place of the pairing pane
    // (for tests); the pane of the companion host when unset.
    static std::function<QWidget *(AppModel &app, QWidget *parent)> &pairingPaneFactory();

    SidebarListView *listView() const { return m_list; }
    SidebarListModel *listModel() const { return m_model; }
    QLineEdit *searchField() const { return m_search; }
    QToolButton *filterButton() const { return m_filterButton; }
    QLabel *countLabel() const { return m_countLabel; }
    QWidget *emptyNotice() const { return m_emptyNotice; }
    QToolButton *newSessionButton() const { return m_newSessionButton; }
    QPushButton *addRepositoryButton() const { return m_addRepository; }
    QToolButton *pairButton() const { return m_pairButton; }
    QToolButton *settingsButton() const { return m_settingsButton; }
    // The popover of the pair button while it is open.
    QWidget *pairingPopover() const { return m_pairingPopover; }

    SessionInboxFilter inboxFilter() const { return m_filter; }
    void setInboxFilter(SessionInboxFilter filter);
    const QSet<QUuid> &collapsedRepositories() const { return m_collapsed; }

    // The menu of a repository's header, built at each opening.
    QMenu *repositoryMenu(const Repository &repository, QWidget *parent);
    // Opens the rename field of the session's row; an open one starts
    // again from the current title. A session the filter, the search or its
    // group's collapse leaves out is listed where it belongs until the field
    // closes; one whose repository is not registered has no row.
    void beginRename(const QUuid &sessionID);

signals:
    // A menu the sidebar opened (a repository's or a row's), for tests and
    // the tour; it is shown with popup() right after.
    void menuOpened(QMenu *menu);

private:
    QWidget *makeHeader();
    QWidget *makeSearch();
    QWidget *makeFilterBar();
    QWidget *makeFooter();

    void rebuild();
    void observeSessions();
    void sessionChanged(const QUuid &id, bool affectsListing);
    void flushSessionChanges();
    void updateCount();
    void updatePairButton();

    void activateRow(int row, bool onAction);
    void openRowMenu(int row, const QPoint &at);
    void toggleCollapsed(const QUuid &repositoryID);
    void moveGroup(const QUuid &repositoryID, bool opening);
    void renameClosed();
    void startSession(const Repository &repository);
    void newSessionFromHeader();
    void addRepository();
    void showPairing();
    void followSelection();
    void updateSpinner();
    void spinnerTick();

    AppModel &m_app;
    QPointer<AppUpdater> m_updater;
    QPointer<MenuCommands> m_commands;

    QString m_query;
    QSet<QUuid> m_collapsed;
    SessionInboxFilter m_filter = SessionInboxFilter::inbox;
    // The session whose rename field is open, listed whatever the filter,
    // the search and its group's collapse say.
    QUuid m_renaming;
    // Groups opening or closing: how far each stands open, its animation,
    // and those closed whose rows still show while they go.
    QHash<QUuid, qreal> m_openness;
    QHash<QUuid, QVariantAnimation *> m_groupMotion;
    QSet<QUuid> m_closing;

    SidebarListView *m_list = nullptr;
    SidebarListModel *m_model = nullptr;
    SessionRowDelegate *m_delegate = nullptr;
    QLineEdit *m_search = nullptr;
    QToolButton *m_filterButton = nullptr;
    QLabel *m_countLabel = nullptr;
    QWidget *m_emptyNotice = nullptr;
    SymbolButton *m_newSessionButton = nullptr;
    QPushButton *m_addRepository = nullptr;
    SymbolButton *m_pairButton = nullptr;
    SymbolButton *m_settingsButton = nullptr;
    QPointer<QWidget> m_pairingPopover;

    ClockTimer *m_coalesce = nullptr;
    ClockTimer *m_minute = nullptr;
    QTimer *m_spinner = nullptr;
    QSet<QUuid> m_touched;
    bool m_listingDirty = false;
    QList<QMetaObject::Connection> m_sessionConnections;
};

} // namespace quelvar
