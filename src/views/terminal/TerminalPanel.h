#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <limits>

class QLabel;
class QToolButton;

namespace quelvar {

class TerminalView;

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
class TerminalPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int defaultHeight = 300;
    static constexpr int minHeight = 150;
    static constexpr int maxHeight = 620;
    // The handle, the header and a few rows: the least the panel is shown
    // at, however short the room.
    static constexpr int leastHeight = 96;

    TerminalPanel(const QString &workingFolder, std::function<void()> onClose, QWidget *parent = nullptr);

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

    // Discards the terminal view and starts a new shell in the folder.
    void restart();

    TerminalView *view() const { return m_view; }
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
    void makeView();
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
};

} // namespace quelvar
