/*
 * Runs the theme controller against real widgets and reads back palettes, sizes and rendered
 * pixels. A scheme reaches the widgets in two ways: some tests call the controller's static apply
 * directly, others set the appearance on the app model and let the controller follow it. When the
 * choice is system, the desktop portal or the start-up palette decides. Each test builds its
 * controller before the widgets it inspects.
 */
#include "theme/ThemeController.h"

#include "AppModelFixture.h"
#include "ColourChecks.h"
#include "platform/DesktopAppearance.h"
#include "theme/AppStyle.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "support/FakeAppearancePortal.h"
#include "support/PrivateBus.h"
#include "support/Wait.h"
#include "views/shell/Controls.h"
#include "views/shell/MainWindow.h"
#include "views/settings/SettingsWindow.h"
#include "state/Notifier.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QStyle>
#include <QToolButton>

using namespace quelvar;
using quelvar::test::contrast;
using quelvar::test::holdsColour;

namespace {

// Puts back the application palette and the light scheme, which are process-wide and would
// otherwise carry over from one test to the next. The destructor runs after the test body's locals
// are gone, so no controller created there is still alive by then.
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

        // Both images are brought to one format first, because QImage treats images of different
        // formats as unequal even when their pixels look the same.
        const QImage symbol = Symbols::pixmap(QStringLiteral("exclamationmark.triangle.fill"),
                                              AppStyle::messageBoxSymbolSize, Brand::warning())
                                  .toImage()
                                  .convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(box.iconPixmap().toImage().convertToFormat(QImage::Format_ARGB32), symbol);

        // These are the object names QMessageBox gives its own labels. The second label exists
        // only once an informative text has been set.
        const auto *question = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        const auto *explanation = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        ASSERT_TRUE(question && explanation);
        EXPECT_EQ(question->font().pointSizeF(), Fonts::style(TextStyle::body).pointSizeF());
        EXPECT_EQ(question->font().weight(), QFont::DemiBold);
        EXPECT_EQ(explanation->font().pointSizeF(), Fonts::style(TextStyle::body).pointSizeF());
        // One line for a short question, not a word a line.
        EXPECT_LE(question->height(), 2 * question->fontMetrics().height());

        // Cancel serves as the counterpart: the danger colour has to mark the destructive button
        // and not appear on its neighbour.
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
            // Setting a colour without naming a group writes it to the disabled group too, so a
            // disabled button would keep painting it if the style simply followed the palette.
            QPalette palette = c.button->palette();
            palette.setColor(QPalette::ButtonText, c.colour);
            c.button->setPalette(palette);
            c.button->setEnabled(true);
            c.button->resize(c.button->sizeHint());
            // Shows that the colour can be found at all, without which its absence from the
            // disabled button would prove nothing.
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
    // The cast succeeds only if the application style is an AppStyle, and baseStyle gives the
    // style it wraps.
    const auto *style = qobject_cast<const AppStyle *>(QApplication::style());
    ASSERT_TRUE(style);
    EXPECT_EQ(style->baseStyle()->name().toLower(), QStringLiteral("fusion"));

    MainWindow main(*app, updater.get());
    Notifier notifier(std::make_unique<ManualNotificationBackend>(), &activation);
    SettingsWindow settings(*app, notifier);
    // A plain child that sets no palette of its own, so the change it counts has to reach it from
    // the window or the application. The window owns and deletes it.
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
        // The palette has to be in place before the controller is built, since that is when it
        // notes whether the application started dark. Starting with a fixed light choice shows
        // that the note is separate from the scheme in use: after a dark start, startedDark is
        // true while the scheme is light, and switching to system brings dark back.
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
    // The value is set before the portal is served, so the client can find it there from the
    // start. The controller turns this 1 into dark.
    portal.setColorScheme(1);
    ASSERT_TRUE(portal.serve(bus.connect(QStringLiteral("portal"))));
    DesktopAppearance desktop(bus.connect(QStringLiteral("client")));

    app->setAppearance(Appearance::system);
    ThemeController controller(*app, &desktop);
    MainWindow window(*app, updater.get());
    window.show();
    // The answer travels over D-Bus and arrives asynchronously, so the scheme has to be waited
    // for.
    ASSERT_TRUE(test::waitUntil([&] { return controller.scheme() == ColorScheme::dark; }));
    EXPECT_EQ(window.palette().color(QPalette::Window), Theme::color(ColorRole::canvas, ColorScheme::dark));

    portal.changeColorScheme(0);
    ASSERT_TRUE(test::waitUntil([&] { return controller.scheme() == ColorScheme::light; }));
    EXPECT_EQ(window.palette().color(QPalette::Window), Theme::color(ColorRole::canvas, ColorScheme::light));

    // A fixed choice wins over the desktop.
    app->setAppearance(Appearance::dark);
    portal.changeColorScheme(2);
    // With 2 the desktop no longer prefers dark while the fixed choice is dark, so the two
    // disagree when the scheme is checked.
    test::waitUntil([&] { return desktop.prefersDark() == false; });
    EXPECT_EQ(controller.scheme(), ColorScheme::dark);
}

namespace {

// A scroll bar that hands out its style option.
class OpenScrollBar : public QScrollBar {
public:
    using QScrollBar::QScrollBar;
    // A snapshot of the bar as it is now. Take a new one after changing the value, or the style
    // works out the thumb for the old value.
    QStyleOptionSlider option() const
    {
        QStyleOptionSlider out;
        initStyleOption(&out);
        return out;
    }
};

// How many pixels of a button's top-left corner, along its diagonal, show
// what is behind the button: the deeper, the rounder the corner.
int cornerDepth(const QImage &image, const QColor &behind)
{
    int depth = 0;
    // Stopping at half the height ends the walk even if the whole diagonal shows the background; a
    // button 28 pixels high gives at most 14. A contrast below 1.15 still counts as background, so
    // a faintly tinted edge pixel does not end the walk.
    while (depth < image.height() / 2 && contrast(image.pixelColor(depth, depth), behind) < 1.15)
        ++depth;
    return depth;
}

} // namespace

TEST_F(ThemeControllerTest, AScrollBarsThumbStandsClearOfItsTroughInBothSchemes)
{
    ThemeController controller(*app, nullptr);
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        ThemeController::apply(scheme);
        for (const Qt::Orientation orientation : {Qt::Vertical, Qt::Horizontal}) {
            SCOPED_TRACE(QStringLiteral("%1, %2")
                             .arg(scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                  orientation == Qt::Vertical ? QStringLiteral("vertical")
                                                              : QStringLiteral("horizontal"))
                             .toStdString());
            OpenScrollBar bar(orientation);
            bar.setRange(0, 2000);
            bar.setPageStep(200);
            // 600 of 2000 leaves trough on both sides of the thumb, so the part after it can be
            // sampled.
            bar.setValue(600);
            const int extent = bar.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &bar);
            bar.resize(orientation == Qt::Vertical ? QSize(extent, 300) : QSize(300, extent));
            const QImage image = bar.grab().toImage();
            const QStyleOptionSlider option = bar.option();
            const QRect thumb =
                bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
            const QRect trough =
                bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddPage, &bar);
            // The centres are read as pixels next, which means something only if both parts have
            // an area.
            ASSERT_FALSE(thumb.isEmpty());
            ASSERT_FALSE(trough.isEmpty());
            EXPECT_GE(contrast(image.pixelColor(thumb.center()), image.pixelColor(trough.center())), 3.0);

            // The thumb follows the value from one end of the bar to the other.
            bar.setValue(bar.maximum());
            const QStyleOptionSlider atEnd = bar.option();
            const QRect last =
                bar.style()->subControlRect(QStyle::CC_ScrollBar, &atEnd, QStyle::SC_ScrollBarSlider, &bar);
            // Both sides use QRect's inclusive edge, so for a length of 300 the thumb has to end
            // at 299, flush with the bar and with no arrow button after it.
            EXPECT_EQ(orientation == Qt::Vertical ? last.bottom() : last.right(),
                      orientation == Qt::Vertical ? bar.rect().bottom() : bar.rect().right());
            // With the thumb at the far end, this point near the start lies on the trough before
            // it.
            QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(extent / 2, extent / 2));
            EXPECT_LT(bar.value(), bar.maximum()) << "a click on the trough before the thumb pages back";
        }
    }
}

TEST_F(ThemeControllerTest, BorderedAndAccentButtonsShareOneHeightAndOneCorner)
{
    ThemeController controller(*app, nullptr);
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        ThemeController::apply(scheme);
        QWidget row;
        auto *layout = new QHBoxLayout(&row);
        auto *bordered = new QPushButton(QStringLiteral("Always allow"));
        auto *borderedIcon = new QPushButton(Symbols::tintedIcon(QStringLiteral("xmark"), 16, ColorRole::danger),
                                             QStringLiteral("Deny"));
        auto *accent = new QPushButton(Symbols::tintedIcon(QStringLiteral("checkmark"), 16, QColor(Qt::white)),
                                       QStringLiteral("Approve"));
        makeProminent(accent);
        for (QPushButton *b : {bordered, borderedIcon, accent})
            layout->addWidget(b, 0, Qt::AlignVCenter);
        row.show();

        // The row's window colour is what shows at the rounded corners, so it is the reference for
        // measuring them.
        const QColor behind = row.palette().color(QPalette::Window);
        const int corner = cornerDepth(accent->grab().toImage(), behind);
        // Without this floor three square corners, each with a depth of 0, would pass as equal.
        EXPECT_GE(corner, 2) << "rounded, not square";
        for (QPushButton *b : {bordered, borderedIcon}) {
            SCOPED_TRACE(b->text().toStdString());
            EXPECT_EQ(b->sizeHint().height(), accent->sizeHint().height());
            EXPECT_EQ(b->height(), accent->height());
            EXPECT_EQ(cornerDepth(b->grab().toImage(), behind), corner);
        }
    }
}
