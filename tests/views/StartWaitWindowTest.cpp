#include "views/shell/StartWaitWindow.h"

#include "support/Wait.h"

#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

using namespace quelvar;
using quelvar::test::waitUntil;

// The window a waiting start shows is worked from the keyboard: Quit has
// it, and Return, Space, Escape and the window's close button each ask
// once to end the start, leaving the window to its owner.
TEST(StartWaitWindowTest, EveryWayOutAsksToEndTheStartOnce)
{
    struct Way {
        const char *name;
        std::function<void(StartWaitWindow &)> act;
    };
    const Way ways[] = {
        {"Return", [](StartWaitWindow &) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return); }},
        {"Space", [](StartWaitWindow &) { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space); }},
        {"Escape", [](StartWaitWindow &w) { QTest::keyClick(&w, Qt::Key_Escape); }},
        {"close button", [](StartWaitWindow &w) { w.close(); }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        StartWaitWindow window;
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(waitUntil([&] { return window.isActiveWindow(); }, 2000));
        EXPECT_EQ(QApplication::focusWidget(), window.quitButton());
        EXPECT_EQ(window.quitButton()->text(), QStringLiteral("Quit"));
        EXPECT_EQ(window.accessibleDescription(), QString::fromUtf8(StartWaitWindow::message));

        QSignalSpy asked(&window, &StartWaitWindow::quitRequested);
        way.act(window);
        EXPECT_TRUE(waitUntil([&] { return asked.count() > 0; }, 5000)) << "nothing asked to end the start";
        EXPECT_EQ(asked.count(), 1);
        EXPECT_TRUE(window.isVisible());
    }
}
