// The frames the application draws for its windows where the compositor
// draws none.

#include "support/Wait.h"
#include "views/sheets/Sheet.h"
#include "views/shell/WindowFrames.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

using namespace quelvar;

namespace {

QAbstractButton *control(const QWidget *window, const QString &name)
{
    QWidget *strip = WindowFrames::titleStrip(window);
    return strip ? strip->findChild<QAbstractButton *>(QStringLiteral("window-frame.") + name) : nullptr;
}

// The area the window's content has, in the window's coordinates.
QRect contentArea(const QMainWindow &window)
{
    QWidget *central = window.centralWidget();
    return QRect(central->mapTo(&window, QPoint(0, 0)), central->size());
}

} // namespace

// A resizable window: the strip across the top, the content below it and
// inside the edges; maximised, the edges go and the content reaches the
// window's sides; the strip's buttons and a double click drive the window.
TEST(WindowFramesTest, AResizableWindowKeepsItsContentInsideItsFrame)
{
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Quelvar"));
    window.setCentralWidget(new QLabel(QStringLiteral("content")));
    window.setContentsMargins(2, 3, 2, 3);
    WindowFrames::attach(&window);
    window.resize(800, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QWidget *strip = WindowFrames::titleStrip(&window);
    ASSERT_TRUE(strip);
    const int edge = WindowFrames::edgeWidth;
    EXPECT_EQ(strip->geometry(), QRect(edge, 0, 800 - 2 * edge, WindowFrames::titleHeight));
    EXPECT_EQ(contentArea(window), QRect(edge + 2, WindowFrames::titleHeight + 3, 800 - 2 * edge - 4,
                                         600 - WindowFrames::titleHeight - edge - 6))
        << "the window's own margins stay inside the frame";
    for (const char *name : {"minimize", "maximize", "close"})
        EXPECT_TRUE(control(&window, QString::fromLatin1(name))) << name;

    // Another frame is never added.
    WindowFrames::attach(&window);
    EXPECT_EQ(window.findChildren<WindowFrame *>().size(), 1);

    QTest::mouseClick(control(&window, QStringLiteral("maximize")), Qt::LeftButton);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return window.isMaximized(); }));
    EXPECT_EQ(contentArea(window).left(), 2) << "no edges on a maximised window";
    EXPECT_EQ(strip->geometry(), QRect(0, 0, window.width(), WindowFrames::titleHeight));

    QTest::mouseDClick(strip, Qt::LeftButton, {}, QPoint(20, 10));
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return !window.isMaximized(); }));
    EXPECT_EQ(contentArea(window).left(), edge + 2);

    QTest::mouseClick(control(&window, QStringLiteral("close")), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());
}

// A window of fixed size grows by its frame, so its content keeps the room
// it was given; it has no maximise button and cannot be resized.
TEST(WindowFramesTest, AFixedWindowKeepsTheRoomItsContentWasGiven)
{
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("About Quelvar"));
    auto *label = new QLabel(QStringLiteral("text"));
    auto *column = new QVBoxLayout(&dialog);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(label);
    dialog.setFixedSize(400, 300);
    WindowFrames::attach(&dialog);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    EXPECT_EQ(dialog.size(), QSize(402, 300 + WindowFrames::titleHeight + 1));
    EXPECT_EQ(label->geometry(), QRect(1, WindowFrames::titleHeight, 400, 300));
    EXPECT_FALSE(control(&dialog, QStringLiteral("maximize")));
    EXPECT_FALSE(control(&dialog, QStringLiteral("minimize"))) << "a dialog goes with its window";
    EXPECT_TRUE(control(&dialog, QStringLiteral("close")));
}

// A message box sizes itself for its text with the frame included.
TEST(WindowFramesTest, AMessageBoxShowsItsWholeTextBelowItsStrip)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Delete session?"),
                    QStringLiteral("Delete the session and its transcript? This cannot be undone."),
                    QMessageBox::Cancel);
    WindowFrames::attach(&box);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_FALSE(control(&box, QStringLiteral("maximize")));
    auto *text = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    ASSERT_TRUE(text);
    const QRect at(text->mapTo(&box, QPoint(0, 0)), text->size());
    EXPECT_GE(at.top(), WindowFrames::titleHeight);
    EXPECT_LE(at.bottom(), box.height() - 1);
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
}

// Pop-ups, tooltips, frameless windows, child widgets and sheets take no
// frame; windows shown after install() do. A window put into another
// widget loses its frame.
TEST(WindowFramesTest, OnlyNormalWindowsAndDialogsAreFramed)
{
    struct Case {
        const char *what;
        std::function<QWidget *()> make;
        bool framed;
    };
    QWidget parent;
    const Case cases[] = {
        {"a window", [] { return new QWidget; }, true},
        {"a dialog", [&] { return new QDialog(&parent); }, true},
        {"a window-modal message box",
         [&] {
             auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Delete?"), QStringLiteral("Delete?"),
                                         QMessageBox::Cancel, &parent);
             box->setWindowModality(Qt::WindowModal);
             return box;
         },
         true},
        {"a menu", [] { return new QMenu; }, false},
        {"a tooltip", [] { return new QWidget(nullptr, Qt::ToolTip); }, false},
        {"a frameless window", [] { return new QWidget(nullptr, Qt::FramelessWindowHint); }, false},
        {"a child widget", [&] { return new QWidget(&parent); }, false},
        {"a sheet", [&] { return new Sheet(QSize(300, 200), &parent); }, false},
    };
    std::unique_ptr<QObject> watcher(WindowFrames::install());
    for (const Case &c : cases) {
        std::unique_ptr<QWidget> w(c.make());
        w->show();
        EXPECT_EQ(WindowFrames::titleStrip(w.get()) != nullptr, c.framed) << c.what;
    }
    auto *reparented = new QWidget;
    reparented->setMinimumSize(100, 50);
    reparented->show();
    ASSERT_TRUE(WindowFrames::titleStrip(reparented));
    reparented->setParent(&parent);
    QCoreApplication::processEvents();
    EXPECT_FALSE(WindowFrames::titleStrip(reparented));
    EXPECT_EQ(reparented->contentsMargins(), QMargins());
    EXPECT_EQ(reparented->minimumSize(), QSize(100, 50));
    EXPECT_TRUE(reparented->findChildren<QWidget *>().isEmpty());
}
