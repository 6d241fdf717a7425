#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <functional>

namespace quelvar::test {

// Notes the quit requests that reach the application object while it lives
// (QCoreApplication::quit sends one; the application then asks every window
// to close, and quits only when all of them did).
class QuitRequests : public QObject {
public:
    QuitRequests() { QCoreApplication::instance()->installEventFilter(this); }

    bool seen() const { return m_seen; }

    // Runs `step` inside the application's event loop, the only place where
    // a quit request is sent at all (outside it QCoreApplication::quit does
    // nothing), and leaves the loop when `step` returns and what it posted
    // has been delivered (a quit that closed the last window posts another:
    // outside the loop it would close the windows of whatever runs next).
    static void insideEventLoop(const std::function<void()> &step)
    {
        QTimer::singleShot(0, QCoreApplication::instance(), [&step] {
            step();
            QCoreApplication::processEvents();
            QCoreApplication::exit(0);
        });
        QCoreApplication::exec();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit)
            m_seen = true;
        return false;
    }

private:
    bool m_seen = false;
};

} // namespace quelvar::test
