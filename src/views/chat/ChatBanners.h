#pragma once

#include "core/Clock.h"
#include "core/Timestamp.h"
#include "theme/Theme.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QMenu;
class QPushButton;
class QAction;

namespace quelvar {

class AppModel;
class ChatSession;
class ChatView;
class ClampedText;
class SymbolIcon;

// The one full-width strip above the goal banner that answers failures: the
// missing agent runtime, the missing API key, the countdown of an automatic
// retry, the failed turn with its retries and fork, and the spent budget. At
// most one shows, chosen afresh from the application model and the session
// whenever a field it reads changes; it keeps no state of its own beyond the
// countdown's one-second tick.
class ChatBanners : public QWidget {
    Q_OBJECT
public:
    enum class Kind { none, runtime, apiKey, retryCountdown, recovery, budget };

    // The automatic retries a prompt gets, as the countdown names them.
    static constexpr int automaticRetryCount = 2;
    static constexpr Clock::Duration countdownTick{1000};

    ChatBanners(ChatView &view, QWidget *parent = nullptr);
    ~ChatBanners() override;

    // The banner the state calls for: the first rule that holds wins.
    static Kind choose(AppModel &app, const ChatSession &session);
    // Whole seconds left until `due`, rounded up, never below 0.
    static qint64 countdownSeconds(Timestamp due, Timestamp now);
    // "Retrying <model> in <n>s (attempt <k> of 2)." for the session's
    // waiting retry (0 seconds without a due time).
    static QString countdownText(const ChatSession &session, Timestamp now);
    // "<model> · <n> recorded failure(s)".
    static QString detailText(const ChatSession &session);
    // The budget banner's sentence, or none while the session's estimated
    // cost is not over a budget above 0 (also without an estimate).
    static std::optional<QString> budgetText(AppModel &app, const ChatSession &session);
    // Whether the recovery menu offers a fork: a capacity failure on a model
    // that is degraded now.
    static bool offersFork(AppModel &app, const ChatSession &session);

    Kind kind() const { return m_kind; }
    QMenu *moreMenu() const { return m_moreMenu; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void showWarning(const QString &symbol, ColorRole tint, const QString &message);
    void showRecovery(const QString &symbol, ColorRole tint, const QString &message);
    void updateCountdown();
    void scheduleTick();
    void stopTick();
    void updateForkItem();
    void act(const QString &action, std::function<void()> run);

    ChatView &m_view;
    Kind m_kind = Kind::none;
    ColorRole m_tint = ColorRole::accent;
    Clock::TimerId m_tick = 0;
    Clock *m_tickClock = nullptr;
    quint64 m_tickGeneration = 0;

    SymbolIcon *m_symbol;
    ClampedText *m_title;
    ClampedText *m_message;
    ClampedText *m_detail;
    QPushButton *m_cancel;
    QPushButton *m_retrySafely;
    QPushButton *m_more;
    QMenu *m_moreMenu;
    QAction *m_forkSeparator;
    QAction *m_fork;
};

} // namespace quelvar
