// Following a reply as it streams, on the real event loop: the agent's
// deltas come from a real timer, the user's scrolls and clicks are real
// wheel, key and mouse events.

#include "ConversationFixture.h"
#include "support/Wait.h"

#include "state/ChatSessionTurnProbe.h"
#include "views/components/ProseView.h"
#include "views/transcript/AssistantView.h"
#include "views/transcript/CommandRow.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/transcript/TurnView.h"

#include <QApplication>
#include <QPointer>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <functional>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// How long a wait for the stream or the column gives the world to answer.
constexpr int answerWithinMs = 60000;

// The agent writing its reply: one delta every 33 ms on a real timer, into
// the session, which shows them at its own flushes.
class LiveReply {
public:
    LiveReply(ChatSession &session, QString id) : m_session(session), m_id(std::move(id))
    {
        m_timer.setInterval(33);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            ++m_sent;
            ChatSessionTurnProbe::apply(
                m_session, CodexEvent::messageDelta(m_id, QStringLiteral("Streamed paragraph %1.\n\n").arg(m_sent)));
        });
    }

    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }
    int sent() const { return m_sent; }
    // Paragraphs the session has shown so far.
    int shown() const
    {
        for (const TimelineEntry &entry : m_session.entries())
            if (const auto *reply = entry.as<AssistantEntry>(); reply && reply->id() == m_id)
                return int(reply->text().count(QStringLiteral("\n\n")));
        return 0;
    }

private:
    ChatSession &m_session;
    QString m_id;
    QTimer m_timer;
    int m_sent = 0;
};

void wheel(QWidget *viewport, QPoint angle, QPoint pixels = {}, Qt::ScrollPhase phase = Qt::NoScrollPhase)
{
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent event(at, viewport->mapToGlobal(at), pixels, angle, Qt::NoButton, Qt::NoModifier, phase, false);
    QApplication::sendEvent(viewport, &event);
}

QRect barPart(QScrollBar *bar, QStyle::SubControl part)
{
    QStyleOptionSlider option;
    option.initFrom(bar);
    option.orientation = bar->orientation();
    option.minimum = bar->minimum();
    option.maximum = bar->maximum();
    option.sliderPosition = bar->sliderPosition();
    option.sliderValue = bar->value();
    option.singleStep = bar->singleStep();
    option.pageStep = bar->pageStep();
    option.upsideDown = bar->invertedAppearance();
    option.subControls = QStyle::SC_All;
    return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
}

enum class Reach { byFollowing, byScrolling };

} // namespace

// A column 900 × 500 at the end of a running turn: earlier turns, a prompt
// and a finished command with a long output, closed, above the reply the
// agent streams. The parameter turns motion on.
class ConversationFollowTest : public ConversationFixture, public ::testing::WithParamInterface<bool> {
protected:
    ConversationFollowTest() : m_motion(Motion::enabled()) {}
    ~ConversationFollowTest() override { Motion::setEnabled(m_motion); }

    // Opens the chat and brings it to the end with a new `reply` streaming;
    // false when the column never got there.
    bool openStreaming(Reach reach)
    {
        reply.reset();
        QStringList lines;
        for (int i = 1; i <= 200; ++i)
            lines << QStringLiteral("output line %1").arg(i);
        ++m_round;
        auto make = std::make_shared<CommandEntry>(QStringLiteral("make-") + QString::number(m_round),
                                                   QStringLiteral("make"), lines.join(u'\n'),
                                                   QStringLiteral("completed"));
        make->setExitCode(0);
        // A chat that opens near its end follows the reply from its first
        // delta; a long one opens at its top, away from the end.
        QList<TimelineEntry> entries = turns(reach == Reach::byFollowing ? 1 : 20);
        entries << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("go"))) << TimelineEntry(make);
        session->setEntries(entries);
        ChatSessionTurnProbe::beginTurn(*session);
        Motion::setEnabled(GetParam());
        show({900, 500});
        // The column opens at its top; the reply's first delta follows to
        // the end, or the user went there first.
        if (reach == Reach::byScrolling)
            bar().setValue(bar().maximum());
        reply = std::make_unique<LiveReply>(*session, QStringLiteral("live-%1").arg(m_round));
        reply->start();
        const bool there = followed(*reply, 8);
        EXPECT_TRUE(there) << "the column never reached the end of the streaming reply; it is at " << bar().value()
                           << " of " << bar().maximum();
        return there;
    }

    // Whether `more` paragraphs streamed and the column then showed the end.
    bool followed(const LiveReply &live, int more)
    {
        const int target = live.shown() + more;
        return waitUntil([&] { return live.shown() >= target && atBottom(); }, answerWithinMs);
    }

    // Lets `more` paragraphs stream, several pin intervals, calling `watch`
    // at every turn of the event loop; false if the stream stalled.
    bool streamOn(const LiveReply &live, int more, const std::function<void()> &watch = [] {})
    {
        const int target = live.shown() + more;
        return waitUntil(
            [&] {
                watch();
                return live.shown() >= target;
            },
            answerWithinMs);
    }

    QWidget *viewport() { return view->scrollArea()->viewport(); }
    CommandRow *commandRow() { return view->findChild<CommandRow *>(); }
    int distanceFromEnd() { return bar().maximum() - bar().value(); }

    // The streaming reply's text view, where a click put the focus.
    ProseView *replyText()
    {
        const QList<TurnView *> rows = view->builtRows();
        if (rows.isEmpty())
            return nullptr;
        const QList<QWidget *> blocks = rows.last()->blockViews();
        for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
            if (qobject_cast<AssistantView *>(*it))
                return (*it)->findChild<ProseView *>();
        return nullptr;
    }

    std::unique_ptr<LiveReply> reply;

private:
    bool m_motion;
    int m_round = 0;
};

// Whichever way the user scrolls up while the reply streams, the column
// stays where the user took it.
TEST_P(ConversationFollowTest, AScrollUpStaysUpWhileTheReplyStreams)
{
    ASSERT_TRUE(openStreaming(Reach::byScrolling));

    // The bar drawn with its arrows, whatever style the application has;
    // the column owns the style, made after its bar and deleted after it.
    QStyle *withArrows = QStyleFactory::create(QStringLiteral("Fusion"));
    ASSERT_NE(withArrows, nullptr);
    withArrows->setParent(view.get());
    bar().setStyle(withArrows);

    auto key = [this](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
        ProseView *text = replyText();
        ASSERT_NE(text, nullptr);
        QTest::keyClick(text, key, modifiers);
    };
    auto press = [this](QStyle::SubControl part) {
        const QRect rect = barPart(&bar(), part);
        ASSERT_FALSE(rect.isEmpty()) << "the scroll bar has no such part";
        QTest::mouseClick(&bar(), Qt::LeftButton, {}, rect.center());
    };
    const struct {
        const char *scroll;
        int times;
        std::function<void()> once;
    } scrolls[] = {
        {"a notch of the wheel", 3, [&] { wheel(viewport(), {0, 120}); }},
        {"a touchpad swipe",
         2,
         [&] {
             wheel(viewport(), {}, {}, Qt::ScrollBegin);
             for (int i = 0; i < 4; ++i)
                 wheel(viewport(), {0, 40}, {0, 20}, Qt::ScrollUpdate);
             wheel(viewport(), {}, {}, Qt::ScrollEnd);
         }},
        {"Up", 3, [&] { key(Qt::Key_Up); }},
        {"Page Up", 1, [&] { key(Qt::Key_PageUp); }},
        {"Home", 1, [&] { key(Qt::Key_Home); }},
        {"Ctrl+Home", 1, [&] { key(Qt::Key_Home, Qt::ControlModifier); }},
        {"the scroll bar's up arrow", 2, [&] { press(QStyle::SC_ScrollBarSubLine); }},
        {"the scroll bar's track above the thumb", 1, [&] { press(QStyle::SC_ScrollBarSubPage); }},
        {"a drag of the scroll bar's thumb",
         1,
         [&] {
             const QPoint from = barPart(&bar(), QStyle::SC_ScrollBarSlider).center();
             QTest::mousePress(&bar(), Qt::LeftButton, {}, from);
             QTest::mouseMove(&bar(), from - QPoint(0, 15));
             QTest::mouseMove(&bar(), from - QPoint(0, 30));
             QTest::mouseRelease(&bar(), Qt::LeftButton, {}, from - QPoint(0, 30));
         }},
    };
    for (const auto &s : scrolls) {
        SCOPED_TRACE(s.scroll);
        bar().setValue(bar().maximum());
        ASSERT_TRUE(followed(*reply, 4)) << "the column does not follow the reply at its end";
        for (int time = 1; time <= s.times; ++time) {
            const int before = bar().value();
            s.once();
            const int after = bar().value();
            ASSERT_LT(after, before) << "scroll " << time << " did not move the column up";
            int moved = after;
            ASSERT_TRUE(streamOn(*reply, 8, [&] {
                if (bar().value() != after)
                    moved = bar().value();
            })) << "the reply stopped streaming";
            EXPECT_EQ(moved, after) << "after scroll " << time << " the column went from " << after << " to "
                                    << moved << ", " << distanceFromEnd() << " from the end";
            EXPECT_FALSE(view->isNearBottom());
        }
    }
}

// The user opens a long command output just above the streaming reply with
// a click and closes it again with Space: the header stays where it was on
// screen, while the output eases open and after, and nothing follows the
// stream.
TEST_P(ConversationFollowTest, OpeningARowAboveTheReplyLeavesItsHeaderInPlace)
{
    for (const Reach reach : {Reach::byFollowing, Reach::byScrolling}) {
        SCOPED_TRACE(reach == Reach::byFollowing ? "the column followed to the end" : "the user scrolled to the end");
        ASSERT_TRUE(openStreaming(reach));
        CommandRow *row = commandRow();
        ASSERT_NE(row, nullptr);
        auto *header = row->findChild<DisclosureHeader *>();
        ASSERT_NE(header, nullptr);
        auto headerY = [&] { return header->mapTo(viewport(), QPoint(0, 0)).y(); };
        const int before = headerY();
        ASSERT_GE(before, 0) << "the header is out of view above";
        ASSERT_LT(before + header->height(), viewport()->height()) << "the header is out of view below";

        for (const bool opening : {true, false}) {
            SCOPED_TRACE(opening ? "opening" : "closing");
            const int valueBefore = bar().value();
            if (opening)
                QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(header->width() / 4, header->height() / 2));
            else
                QTest::keyClick(header, Qt::Key_Space);
            ASSERT_EQ(row->isExpanded(), opening);
            QList<int> seen;
            ASSERT_TRUE(streamOn(*reply, 10, [&] {
                if (seen.isEmpty() || seen.last() != headerY())
                    seen << headerY();
            })) << "the reply stopped streaming";
            EXPECT_EQ(seen, QList<int>{before}) << "the header's places on screen, from " << valueBefore << " to "
                                                << bar().value() << " of " << bar().maximum();
            EXPECT_FALSE(view->isNearBottom());
        }
    }
}

// A row closed at the very end: the end comes up to the bottom of the view,
// which takes the header down with it, and the column follows no further.
TEST_P(ConversationFollowTest, ClosingARowAtTheEndStopsFollowingToo)
{
    ASSERT_TRUE(openStreaming(Reach::byFollowing));
    CommandRow *row = commandRow();
    ASSERT_NE(row, nullptr);
    auto *header = row->findChild<DisclosureHeader *>();
    ASSERT_NE(header, nullptr);
    QTest::keyClick(header, Qt::Key_Space);
    ASSERT_TRUE(row->isExpanded());
    ASSERT_TRUE(streamOn(*reply, 2));
    bar().setValue(bar().maximum());
    ASSERT_TRUE(followed(*reply, 4)) << "back at the end, the column does not follow";

    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(header->width() / 4, header->height() / 2));
    ASSERT_FALSE(row->isExpanded());
    ASSERT_TRUE(streamOn(*reply, 10));
    EXPECT_GT(distanceFromEnd(), 0) << "the column followed the stream after the row closed";
    EXPECT_FALSE(view->isNearBottom());
}

// Back down within three quarters of the view from the end, the column
// follows again; a scroll down that stops short of that does not.
TEST_P(ConversationFollowTest, ScrollingDownNearTheEndFollowsAgain)
{
    ASSERT_TRUE(openStreaming(Reach::byScrolling));

    for (int notch = 0; notch < 3; ++notch)
        wheel(viewport(), {0, 120});
    ASSERT_TRUE(streamOn(*reply, 8));
    ASSERT_GT(distanceFromEnd(), 150) << "three notches up stay up";

    // Far up, scrolls down that stop short of the end move no further.
    bar().setValue(0);
    wheel(viewport(), {0, -120});
    const int notchDown = bar().value();
    ASSERT_GT(notchDown, 0);
    ASSERT_TRUE(streamOn(*reply, 8));
    EXPECT_EQ(bar().value(), notchDown);
    const int outOfReach = bar().maximum() - 2 * viewport()->height();
    bar().setValue(outOfReach);
    ASSERT_TRUE(streamOn(*reply, 8));
    EXPECT_EQ(bar().value(), outOfReach);
    EXPECT_FALSE(view->isNearBottom());

    // Notch by notch into reach of the end.
    const double reach = ConversationView::nearBottomFactor * viewport()->height();
    for (int notch = 0; notch < 100 && distanceFromEnd() > reach; ++notch)
        wheel(viewport(), {0, -120});
    ASSERT_LE(distanceFromEnd(), reach);
    EXPECT_TRUE(followed(*reply, 8)) << "the column stayed " << distanceFromEnd() << " from the end";
    int leftBehind = 0;
    ASSERT_TRUE(streamOn(*reply, 20, [&] { leftBehind = std::max(leftBehind, distanceFromEnd()); }));
    EXPECT_LT(leftBehind, reach) << "the column fell behind";
    EXPECT_TRUE(view->isNearBottom());
}

// Nobody touches the column: it follows the reply and the entries after it
// to the end.
TEST_P(ConversationFollowTest, AChatLeftAloneFollowsItsReplyToTheEnd)
{
    ASSERT_TRUE(openStreaming(Reach::byFollowing));
    bool alwaysNear = true;
    auto watch = [&] { alwaysNear = alwaysNear && view->isNearBottom(); };
    ASSERT_TRUE(streamOn(*reply, 20, watch));

    // A command runs, then a second reply streams under it.
    reply->stop();
    ChatSessionTurnProbe::apply(*session, CodexEvent::commandOutputDelta(QStringLiteral("c-next"),
                                                                          QStringLiteral("building\n").repeated(30)));
    LiveReply next(*session, QStringLiteral("live-next"));
    next.start();
    ASSERT_TRUE(streamOn(next, 30, watch));
    next.stop();
    const int last = next.sent();
    ASSERT_TRUE(waitUntil([&] { return next.shown() == last && atBottom(); }, answerWithinMs))
        << "the end of the stream was not followed: " << distanceFromEnd() << " from the end";
    EXPECT_TRUE(alwaysNear) << "following stopped by itself";
    EXPECT_TRUE(view->isNearBottom());
}

INSTANTIATE_TEST_SUITE_P(Motion, ConversationFollowTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("On") : std::string("Off");
                         });
