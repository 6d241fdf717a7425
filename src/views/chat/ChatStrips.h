#pragma once

#include <QWidget>

class QVBoxLayout;

namespace quelvar {

class ChatBanners;
class ChatSession;
class ChatView;
class QuestionStrip;

// The session's standing goal with pause or resume and clear. Hidden while
// the session has no goal. Its buttons post no note.
class GoalBanner : public QWidget {
    Q_OBJECT
public:
    explicit GoalBanner(ChatSession *session, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();

    ChatSession *m_session;
};

// The messages typed while a turn runs, one card each: Steer while the turn
// runs (only with a key and an agent), and remove.
class QueueBar : public QWidget {
    Q_OBJECT
public:
    QueueBar(ChatView &view, QWidget *parent = nullptr);

private:
    void rebuild();

    ChatView &m_view;
    QVBoxLayout *m_rows;
};

// Preset tasks offered on an empty session; one fills the composer.
class StarterPromptBar : public QWidget {
    Q_OBJECT
public:
    explicit StarterPromptBar(ChatSession *session, QWidget *parent = nullptr);

private:
    void refresh();

    ChatSession *m_session;
};

// What stands between the centre and the composer, top to bottom: the
// banner, the goal banner, the agent's questions, the queue bar and the
// starter prompts. Each comes and goes with its
// condition.
class ChatStrips : public QWidget {
    Q_OBJECT
public:
    ChatStrips(ChatView &view, QWidget *parent = nullptr);

    // Where the banner goes, above the goal banner.
    QVBoxLayout *bannerSlot() const { return m_bannerSlot; }

    ChatBanners *banners() const { return m_banners; }
    GoalBanner *goalBanner() const { return m_goal; }
    QuestionStrip *questionStrip() const { return m_questions; }
    QueueBar *queueBar() const { return m_queue; }
    StarterPromptBar *starterPrompts() const { return m_starters; }

private:
    QVBoxLayout *m_bannerSlot;
    ChatBanners *m_banners;
    GoalBanner *m_goal;
    QuestionStrip *m_questions;
    QueueBar *m_queue;
    StarterPromptBar *m_starters;
};

} // namespace quelvar
