#include "theme/ThemeController.h"

#include "AppModelFixture.h"
#include "platform/DesktopAppearance.h"
#include "theme/AppStyle.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "support/FakeAppearancePortal.h"
#include "support/PrivateBus.h"
#include "support/Wait.h"
#include "views/shell/MainWindow.h"
#include "views/settings/SettingsWindow.h"
#include "state/Notifier.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

using namespace quelvar;

namespace {

class ThemeControllerTest : public test::AppModelFixture {
protected:
    ~ThemeControllerTest() override
    {
        QApplication::setPalette(startPalette);
        Theme::setScheme(ColorScheme::light);
    }
    QPalette startPalette = QApplication::palette();
};

// Counts the palette changes a widget hears.
class PaletteProbe : public QWidget {
public:
    int changes = 0;

protected:
    void changeEvent(QEvent *e) override
    {
        if (e->type() == QEvent::PaletteChange)
            ++changes;
        QWidget::changeEvent(e);
    }
};

// Whether any pixel of `image` is close to `color`.
bool holdsColour(const QImage &image, const QColor &color)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) < 24 && std::abs(c.green() - color.green()) < 24 &&
                std::abs(c.blue() - color.blue()) < 24)
                return true;
        }
    return false;
}

} // namespace

TEST_F(ThemeControllerTest, MessageBoxesTakeTheApplicationsSymbolsTextAndDangerColour)
{
    ThemeController controller(*app, nullptr);
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        ThemeController::apply(scheme);
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Sign out while agents are working?"),
                        QStringLiteral("Sign out while agents are working?"), QMessageBox::Cancel);
        box.setInformativeText(QStringLiteral("Signing out stops every running turn and clears active sessions."));
        QPushButton *confirm = box.addButton(QStringLiteral("Sign out"), QMessageBox::DestructiveRole);
        box.show();

        const QImage symbol = Symbols::pixmap(QStringLiteral("exclamationmark.triangle.fill"),
                                              AppStyle::messageBoxSymbolSize, Brand::warning())
                                  .toImage()
                                  .convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(box.iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32), symbol);

        const auto *question = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        const auto *explanation = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_TRUE(question && explanation);
        EXPECT_EQ(question->font().pointSizeF(), Fonts::style(TextStyle::body).pointSizeF());
        EXPECT_EQ(question->font().weight(), QFont::DemiBold);
        EXPECT_EQ(explanation->font().pointSizeF(), Fonts::style(TextStyle::body).pointSizeF());
        // One line for a short question, not a word a line.
        EXPECT_LE(question->height(), 2 * question->fontMetrics().height());

        EXPECT_TRUE(holdsColour(confirm->grab().toImage(), Brand::danger()));
        EXPECT_FALSE(holdsColour(box.button(QMessageBox::Cancel)->grab().toImage(), Brand::danger()));
    }
}

TEST_F(ThemeControllerTest, ADisabledButtonDropsTheColourItsPaletteGivesIt)
{
    ThemeController controller(*app, nullptr);
    QPushButton push(QStringLiteral("Sign out"));
    QToolButton tool;
    tool.setText(QStringLiteral("Steer"));
    tool.setToolButtonStyle(Qt::ToolButtonTextOnly);
    const struct {
        QAbstractButton *button;
        QColor colour;
    } cases[] = {{&push, Brand::danger()}, {&tool, Brand::accent()}};
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        ThemeController::apply(scheme);
        for (const auto &c : cases) {
            SCOPED_TRACE(QStringLiteral("%1, %2")
                             .arg(c.button->text(), scheme == ColorScheme::dark ? QStringLiteral("dark")
                                                                                : QStringLiteral("light"))
                             .toStdString());
            QPalette palette = c.button->palette();
            palette.setColor(QPalette::ButtonText, c.colour);
            c.button->setPalette(palette);
            c.button->setEnabled(true);
            c.button->resize(c.button->sizeHint());
            EXPECT_TRUE(holdsColour(c.button->grab().toImage(), c.colour));
            c.button->setEnabled(false);
            EXPECT_FALSE(holdsColour(c.button->grab().toImage(), c.colour));
        }
    }
}

TEST_F(ThemeControllerTest, ChoosingDarkRecoloursEveryOpenWindowAtOnce)
{
    app->setAppearance(Appearance::light);
    ThemeController controller(*app, nullptr);
    const auto *style = qobject_cast<const AppStyle *>(QApplication::style());
    ASSERT_TRUE(style);
    EXPECT_EQ(style->baseStyle()->name().toLower(), QStringLiteral("fusion"));

    MainWindow main(*app, updater.get());
    Notifier notifier(std::make_unique<ManualNotificationBackend>(), &activation);
    SettingsWindow settings(*app, notifier);
    auto *probe = new PaletteProbe;
    probe->setParent(&main);
    main.show();
    settings.show();
    EXPECT_EQ(main.palette().color(QPalette::Window), Theme::color(ColorRole::canvas, ColorScheme::light));

    app->setAppearance(Appearance::dark);
    EXPECT_EQ(controller.scheme(), ColorScheme::dark);
    EXPECT_EQ(Theme::scheme(), ColorScheme::dark);
    for (QWidget *w : {static_cast<QWidget *>(&main), static_cast<QWidget *>(&settings)}) {
        EXPECT_EQ(w->palette().color(QPalette::Window), Theme::color(ColorRole::canvas, ColorScheme::dark));
        EXPECT_EQ(w->palette().color(QPalette::WindowText), Theme::color(ColorRole::textPrimary, ColorScheme::dark));
    }
    EXPECT_GE(probe->changes, 1);

    app->setAppearance(Appearance::light);
    EXPECT_EQ(main.palette().color(QPalette::Window), Theme::color(ColorRole::canvas, ColorScheme::light));
}

TEST_F(ThemeControllerTest, SystemWithoutAPortalFollowsTheStartUpPalette)
{
    for (const bool startedDark : {false, true}) {
        SCOPED_TRACE(startedDark ? "dark start" : "light start");
        QApplication::setPalette(ThemeController::palette(startedDark ? ColorScheme::dark : ColorScheme::light));
        app->setAppearance(Appearance::light);
        ThemeController controller(*app, nullptr);
        EXPECT_EQ(controller.startedDark(), startedDark);
        EXPECT_EQ(controller.scheme(), ColorScheme::light);

        app->setAppearance(Appearance::system);
        EXPECT_EQ(controller.scheme(), startedDark ? ColorScheme::dark : ColorScheme::light);
        app->setAppearance(Appearance::dark);
        EXPECT_EQ(controller.scheme(), ColorScheme::dark);
    }
}

TEST_F(ThemeControllerTest, SystemFollowsTheDesktopPortalLive)
{
    test::PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "dbus-daemon is not installed";
    test::FakeAppearancePortal portal;
    portal.setColorScheme(1);
    ASSERT_TRUE(portal.serve(bus.connect(QStringLiteral("portal"))));
    DesktopAppearance desktop(bus.connect(QStringLiteral("client")));

    app->setAppearance(Appearance::system);
    ThemeController controller(*app, &desktop);
    MainWindow window(*app, updater.get());
    window.show();
    ASSERT_TRUE(test::waitUntil([&] { return controller.scheme() == ColorScheme::dark; }));
    EXPECT_EQ(window.palette().color(QPalette::Window), Theme::color(ColorRole::canvas, ColorScheme::dark));

    portal.changeColorScheme(0);
    ASSERT_TRUE(test::waitUntil([&] { return controller.scheme() == ColorScheme::light; }));
    EXPECT_EQ(window.palette().color(QPalette::Window), Theme::color(ColorRole::canvas, ColorScheme::light));

    // A fixed choice wins over the desktop.
    app->setAppearance(Appearance::dark);
    portal.changeColorScheme(2);
    test::waitUntil([&] { return desktop.prefersDark() == false; });
    EXPECT_EQ(controller.scheme(), ColorScheme::dark);
}
