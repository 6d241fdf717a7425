#pragma once

#include <QHash>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QScrollArea;
class QVBoxLayout;

namespace quelvar {

class ActivityRow;
class AppModel;
class BackgroundActivity;
class ActivityLine;
class Pill;
class SymbolIcon;

// The list of running work the activity button presents: one row per
// running turn, then one per queued or running subagent, each with a reveal
// (select the row's session, then `onClose`) and a stop; or the empty state.
// Rows are kept by their session's or run's identity while they stay listed,
// so the keyboard focus survives a change elsewhere. It has no close control:
// the host closes it, and it stays open after a stop.
class BackgroundActivityList final : public QWidget {
    Q_OBJECT
public:
    static constexpr int listWidth = 344;
    static constexpr int maximumContentHeight = 320;

    BackgroundActivityList(AppModel &app, std::function<void()> onClose, QWidget *parent = nullptr);
    ~BackgroundActivityList() override;

    // The rows in the order shown.
    QList<ActivityRow *> rows() const;
    // Whether the empty state shows instead of rows.
    bool showsEmptyState() const;

private:
    void refresh();
    void reveal(const QUuid &sessionID);

    AppModel &m_app;
    BackgroundActivity *m_activity;
    std::function<void()> m_onClose;
    QWidget *m_emptyState;
    QScrollArea *m_scroll;
    QVBoxLayout *m_column;
    QHash<QObject *, ActivityRow *> m_rows;
    QList<ActivityRow *> m_order;
};

// One row of the list: a reveal button over the whole row (the spinner or the
// icon, the title with its badge, the subtitle) and a stop button.
class ActivityRow final : public QWidget {
    Q_OBJECT
public:
    struct Content {
        QString icon;
        QString title;
        QString subtitle;
        QString badge;
        bool running = false;
        bool operator==(const Content &) const = default;
    };

    ActivityRow(std::function<void()> onStop, std::function<void()> onReveal, QWidget *parent = nullptr);

    void setContent(const Content &content);
    const Content &content() const { return m_content; }

    QAbstractButton *revealButton() const { return m_reveal; }
    QAbstractButton *stopButton() const { return m_stop; }
    // Whether the spinner shows in the leading slot (else the icon).
    bool showsSpinner() const;
    // Whether the badge shows.
    bool showsBadge() const;
    // Whether the second line shows.
    bool showsSubtitle() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Content m_content;
    QAbstractButton *m_reveal;
    QAbstractButton *m_stop;
    QWidget *m_spinner;
    SymbolIcon *m_slotIcon;
    SymbolIcon *m_lineIcon;
    ActivityLine *m_title;
    Pill *m_badge;
    ActivityLine *m_subtitle;
};

} // namespace quelvar
