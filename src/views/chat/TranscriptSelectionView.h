#pragma once

#include "core/Clock.h"

#include <QWidget>

#include <functional>

class QPushButton;
class QScrollArea;

namespace quelvar {

class ChatSession;
class SelectableTranscriptText;

// The whole conversation as one selectable text in place of the transcript:
// a header with "Copy all" and "Done", then the text in the transcript's
// column. Escape and "Done" call `onClose`. While the session changes the
// text is rebuilt at most once per event-loop turn and never sooner than
// twice the last rebuild's time after it, and the selection stays on the
// same characters (clamped to the new text).
class TranscriptSelectionView : public QWidget {
    Q_OBJECT
public:
    static constexpr int headerPaddingH = 24;
    static constexpr int headerPaddingV = 14;
    static constexpr int textPaddingH = 24;
    static constexpr int textPaddingV = 22;
    static constexpr int maxColumnWidth = 780;

    TranscriptSelectionView(ChatSession *session, bool selectAllOnAppear, std::function<void()> onClose,
                            QWidget *parent = nullptr);

    // The caption under the title, naming the select-all key.
    static QString caption();

    // While inactive (covered by another panel) changes only mark the text stale.
    void setActive(bool active);
    // Rebuilds the text now if the session changed.
    void rebuildNow();

    SelectableTranscriptText *text() const { return m_text; }
    QScrollArea *scrollArea() const { return m_scroll; }
    QPushButton *copyAllButton() const { return m_copyAll; }
    QPushButton *doneButton() const { return m_done; }
    int rebuildCount() const { return m_rebuilds; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void watchEntries();
    void scheduleRebuild();
    void rebuild();

    ChatSession *m_session;
    std::function<void()> m_onClose;
    SelectableTranscriptText *m_text;
    QScrollArea *m_scroll;
    QWidget *m_column;
    QPushButton *m_copyAll;
    QPushButton *m_done;
    QList<QMetaObject::Connection> m_entryConnections;
    QList<const QObject *> m_watched;
    Clock *m_clock;
    ClockTimer *m_throttle;
    Clock::Duration m_nextRebuild{0};
    bool m_active = true;
    bool m_stale = false;
    bool m_rebuildPending = false;
    int m_rebuilds = 0;
};

} // namespace quelvar
