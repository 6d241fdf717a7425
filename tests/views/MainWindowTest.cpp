#include "views/MainWindow.h"

#include <QImage>

#include <gtest/gtest.h>

TEST(MainWindow, IsTitledAndRenders)
{
    quelvar::MainWindow window;
    window.show();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quelvar"));
    const QImage image = window.grab().toImage();
    EXPECT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 720);
}
