#pragma once

#include "views/components/WorkspaceNotice.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <limits>
#include <optional>

class QLabel;
class QToolButton;

namespace quelvar {

class TerminalView;
class WorkspaceNoticeView;

// The terminal panel shown under a chat: a drag handle that resizes it, a
// header with the folder's name, "Restart shell" and "Close terminal", and a
// terminal view running the user's login shell in the folder.
//
// The host gives it the full width and keeps its bottom edge in place; the
// panel owns its height (300 to start, 150 to 620), within the room the host
// has for it: where the host's window is too short for that height the panel
// is shown only as tall as the room (never under `leastHeight`), so its last
// rows stay in view, and its handle drags no taller. It never hides itself:
// the close button only calls `onClose`, and the host takes it out of its
// layout (destroying it ends the shell). Only a start (the first one, and
// each restart) reads the folder; the header names the folder the running
// shell started in.
//
// A host whose folder may not be there yet (a session whose worktree is
// being made, could not be made or is gone) hands in a source of its
// WorkspaceNotice: while it gives one, no shell runs and the panel shows the
// notice in the terminal's place; workspaceChanged() reads it again and
// starts the shell once the folder is there.
class TerminalPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int defaultHeight = 300;
    static constexpr int minHeight = 150;
    static constexpr int maxHeight = 620;
    // The handle, the header and a few rows: the least the panel is shown
    // at, however short the room.
    static constexpr int leastHeight = 96;

    using NoticeSource = std::function<std::optional<WorkspaceNotice>()>;

    TerminalPanel(const QString &workingFolder, std::function<void()> onClose, QWidget *parent = nullptr,
                  NoticeSource notice = {});

    // The folder the next start uses. The running shell stays where it is,
    // and so does the header, until the shell is restarted.
    void setWorkingFolder(const QString &folder);
    QString workingFolder() const { return m_folder; }
    // The folder the running shell started in.
    QString shellFolder() const { return m_shellFolder; }

    // The height the user chose: 150 to 620, and no more than the room the
    // last drag had.
    int panelHeight() const { return m_height; }
    void setPanelHeight(int height);
    // The most the host can give the panel now; the panel's own height is the
    // chosen one cut to it.
    void setRoom(int room);
    int room() const { return m_room; }
    int shownHeight() const;

    // Discards the terminal view and starts a new shell in the folder (or
    // shows the notice the source gives now).
    void restart();
    // The host's folder changed state: a notice that now applies ends the
    // shell and shows in its place; without one, a panel that showed a
    // notice starts its shell. A running shell stays where it is.
    void workspaceChanged();

    // None while a notice stands in the terminal's place.
    TerminalView *view() const { return m_view; }
    WorkspaceNoticeView *noticeView() const { return m_noticeView; }
    QWidget *handle() const { return m_handle; }
    QToolButton *restartButton() const { return m_restart; }
    QToolButton *closeButton() const { return m_close; }
    QLabel *folderLabel() const { return m_folderLabel; }

signals:
    // A new terminal view (and shell) was made.
    void viewChanged(quelvar::TerminalView *view);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Shows the notice the source gives now, else starts a shell: a new one
    // in place of a running one only when `replaceShell`.
    void start(bool replaceShell);
    void makeView();
    void discardView();
    void showNotice(const WorkspaceNotice &notice);
    void applyScheme();

    QString m_folder;
    QString m_shellFolder;
    std::function<void()> m_onClose;
    int m_height = defaultHeight;
    int m_room = std::numeric_limits<int>::max();
    QWidget *m_handle = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_folderLabel = nullptr;
    QToolButton *m_restart = nullptr;
    QToolButton *m_close = nullptr;
    QPointer<TerminalView> m_view;
    NoticeSource m_noticeSource;
    WorkspaceNoticeView *m_noticeView = nullptr;
};

} // namespace quelvar
