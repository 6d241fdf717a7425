#pragma once

#include "core/Clock.h"
#include "core/SourceReference.h"
#include "views/transcript/TranscriptContext.h"
#include "views/transcript/TurnGrouping.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <optional>

class QScrollArea;
class QTimer;
class QVariantAnimation;

namespace quelvar {

class AppModel;
class ChatSession;
class ThinkingIndicator;
class TurnView;

// The transcript column of one session: its turns in a scroll area, laid out
// by hand so that long timelines build only the rows near the viewport; the
// thinking indicator under the last turn; a placeholder for an empty
// session. Follows the agent while the user stays near the bottom, until the
// user scrolls up or opens or closes a row.
class ConversationView : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxColumnWidth = 780;
    static constexpr int sideMargin = 24;
    static constexpr int turnSpacing = 26;
    static constexpr int eagerTurnLimit = 250;
    // Up to the eager limit, rows away from the viewport are built after the
    // first paint, this many entries' rows per event-loop turn.
    static constexpr int backgroundBuildEntries = 40;
    static constexpr qreal nearBottomFactor = 0.75;
    static constexpr Clock::Duration pinInterval{150};
    static inline const QString placeholderDetail = QStringLiteral(
        "Describe a task and the agent will work in your repo with the model and sandbox you choose.");

    // What the indicator shows: a compaction, or the running turn's phase.
    struct Indicator {
        QString label;
        bool compaction = false;
        bool operator==(const Indicator &) const = default;
    };

    ConversationView(ChatSession *session, AppModel *app, QWidget *parent = nullptr, Clock *clock = nullptr);
    ~ConversationView() override;

    // The width prose is laid out for in a column `width` wide.
    static int proseWidthFor(int width);
    static std::optional<Indicator> indicatorFor(const ChatSession &session);
    // The last entry is a reply or reasoning that streams, or a running command.
    static bool hasStreamingTail(const QList<TimelineEntry> &entries);
    // The running turn asked for an approval the user has not answered yet.
    static bool waitsForUser(const QList<TimelineEntry> &entries);
    // How far the last entry has streamed; the entry count for other kinds.
    static qsizetype streamLength(const QList<TimelineEntry> &entries);

    ChatSession *session() const { return m_context.session; }
    QScrollArea *scrollArea() const { return m_scroll; }
    int proseWidth() const { return m_proseWidth; }
    bool isNearBottom() const { return m_nearBottom; }
    // Rows built now, in turn order; the placeholder and indicator when shown.
    QList<TurnView *> builtRows() const;
    // Whether rows up to the eager limit still wait to be built.
    bool isBuildingRows() const { return m_unbuiltRows > 0; }
    TurnView *rowForTurn(const QString &turnId) const;
    ThinkingIndicator *indicator() const { return m_indicator; }
    QWidget *placeholder() const { return m_placeholder; }
    // Where a turn's row lies in the scroll content; for tests.
    QRect turnGeometry(const QString &turnId) const;
    // Lays the column out now instead of on the next event-loop turn.
    void relayoutNow();

    // The link handler handed to every reply.
    bool openCodeReference(const QString &link);
    // The reference the last handled link opened.
    const std::optional<SourceReference> &sourceReference() const { return m_sourceReference; }

signals:
    void sourceReferenceRequested(const SourceReference &reference);

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct Row {
        TurnView *view = nullptr;
        int y = 0;
        int height = 0;
        int measuredWidth = -1; // the width `height` was measured at; -1 estimated
    };

    void onEntriesChanged();
    void updateIndicator();
    void watchTail();
    void onStreamChanged();
    void pin();
    // What one layout pass works with: the column's geometry, what changed
    // since the last pass, and the band around the viewport whose rows are
    // built.
    struct Pass {
        int viewportWidth = 1;
        int viewportHeight = 1;
        int rowWidth = 1;
        int left = 0;
        int proseWidth = 1;
        bool widthChanged = false;
        bool regrouped = false;
        bool lazy = false;
        int wantedTop = 0;
        int wantedBottom = 0;
    };
    // The row the user looks at and how far its top is from the viewport's.
    struct Anchor {
        const TimelineEntryObject *entry = nullptr;
        int offset = 0;
    };

    void scheduleRelayout();
    void relayout();
    // The steps of a layout pass, in order.
    void flushNestedLayoutRequests();
    Pass beginPass();
    Anchor anchorAt(int scrollValue) const;
    void showPlaceholder(const Pass &pass);
    void keepRowsOf(const QList<Turn> &turns);
    QSet<const TimelineEntryObject *> pickBackgroundBuilds(const QList<Turn> &turns, const Pass &pass);
    int placeRows(const QList<Turn> &turns, const Pass &pass,
                  const QSet<const TimelineEntryObject *> &backgroundBuilds);
    void settleScroll(int contentHeight, const Pass &pass, const Anchor &anchor);
    // `moved` the bar's change, upwards below zero; zero when the range
    // shrank under the column.
    void onUserScroll(int moved);
    // The user scrolled up, or opened or closed a row.
    void stopFollowing();
    void cancelFollowAnimation();
    // After a layout pass that changed the content's height by `growth`.
    void afterContentChange(int growth);
    void updateNearBottom();
    // Whether the end lies within the near-bottom distance of the viewport.
    bool endInReach() const;
    void scrollToEnd(bool animated);
    void setScrollValue(int value);
    TurnView *buildRow(const Turn &turn, int width);
    static const TimelineEntryObject *keyOf(const Turn &turn);

    TranscriptContext m_context;
    Clock *m_clock;
    QScrollArea *m_scroll;
    QWidget *m_canvas;
    QWidget *m_placeholder = nullptr;
    ThinkingIndicator *m_indicator = nullptr;
    std::optional<Indicator> m_indicatorState;
    TurnsCache m_cache;
    int m_groupingsSeen = 0;
    QList<Turn> m_turns;
    QHash<const TimelineEntryObject *, Row> m_rows;
    // Built rows whose layout changed since the last pass.
    QSet<const TurnView *> m_dirty;
    int m_proseWidth = 1;
    int m_contentHeight = 0;

    bool m_nearBottom = true;
    // The user scrolled up, or opened or closed a row: nothing the content
    // does brings following back, only the user scrolling down near the end.
    bool m_leftByUser = false;
    // The bar's value as last seen, to tell which way the user scrolled.
    int m_scrollValue = 0;
    // Set by the first follow or scroll of the user's: until then a change
    // of the column's height leaves it at its top, as it opened.
    bool m_followingBegan = false;
    qsizetype m_entryCount = 0;
    qsizetype m_streamLength = 0;
    // The streamed text changed since the last layout pass, the column
    // following it.
    bool m_streamGrew = false;
    // How much the streamed text grew while its pin waits for the interval
    // to end: the pin scrolls past it, so it never counts as the end moving
    // away.
    int m_streamOwed = 0;
    Clock::Duration m_lastPin{std::numeric_limits<Clock::Duration::rep>::min() / 2};
    ClockTimer *m_pinTimer;
    QList<QMetaObject::Connection> m_tailConnections;
    enum class Follow { none, pin, animated };
    Follow m_follow = Follow::none;
    QVariantAnimation *m_followAnimation = nullptr;
    bool m_relayoutPending = false;
    // Eager rows not built yet, and the pass that builds the next of them.
    int m_unbuiltRows = 0;
    QTimer *m_buildTimer;
    bool m_inRelayout = false;
    bool m_settingScroll = false;
    std::optional<SourceReference> m_sourceReference;
};

} // namespace quelvar
