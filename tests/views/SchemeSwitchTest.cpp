/*
 * Switches the application between light and dark and checks that the colours on screen belong to
 * the scheme in force. The fixture puts up the screens once and keeps them alive through the
 * switches, so a part that caches an old colour is caught. For each step shownColours renders
 * icons and widgets to images and takes their dominant colour, and ofScheme looks that colour up
 * among the theme's roles. Palette and scheme are global to the process, so the fixture restores
 * them when it goes.
 */
#include "ShellFixture.h"

#include "state/ChatSession.h"
#include "support/Wait.h"
#include "theme/ThemeController.h"
#include "views/shell/MainWindow.h"
#include "views/changes/CommentViews.h"
#include "views/components/SymbolIcon.h"
#include "views/onboarding/FirstRunGuideView.h"
#include "views/onboarding/OnboardingView.h"
#include "views/shell/Controls.h"
#include "views/shell/MainView.h"
#include "views/shell/RootView.h"
#include "views/shell/SidebarView.h"
#include "views/sheets/DiffContainer.h"
#include "views/transcript/ApprovalRow.h"
#include "views/transcript/TaskCard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>

#include <map>

using namespace quelvar;

namespace {

// The colour most of a picture's solid pixels have, leaving out the colour
// of its top-left corner when that is solid: a symbol's colour on the
// background a grab paints under it.
QColor symbolColour(const QImage &picture)
{
    // One known format makes the pixel values comparable whatever the source was. ARGB32 is not
    // premultiplied, so a nearly solid pixel keeps its own colour.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const QRgb corner = image.pixel(0, 0);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            // Edge pixels blended by antialiasing have lower alpha and are skipped. A corner that
            // is not solid excludes nothing, which is the case for pictures on a transparent
            // ground.
            if (qAlpha(pixel) >= 250 && !(qAlpha(corner) >= 250 && pixel == corner))
                ++counts[pixel];
        }
    QRgb best = 0;
    int most = 0;
    for (const auto &[rgb, count] : counts)
        if (count > most) {
            best = rgb;
            most = count;
        }
    // With no solid pixel left the colour is invalid, and ofScheme reports that as nothing drawn.
    // On a tie the lower colour value wins, because the map is ordered and only a higher count
    // replaces the best.
    return most ? QColor::fromRgb(best) : QColor();
}

// Icons and widgets are drawn at four times their size, where even a small
// symbol has pixels it covers whole.
constexpr qreal sampleRatio = 4;

// Asks for 16 by 16 logical pixels at ratio 4, so up to 64 by 64 real ones.
QColor iconColour(const QIcon &icon) { return symbolColour(icon.pixmap(QSize(16, 16), sampleRatio).toImage()); }

// What `widget` draws, without the background under it.
QImage drawn(QWidget *widget)
{
    QImage image(widget->size() * sampleRatio, QImage::Format_ARGB32_Premultiplied);
    // The image has four times the widget's pixels in each direction. The ratio makes the painter
    // scale to match; without it the widget would fill only the top-left sixteenth.
    image.setDevicePixelRatio(sampleRatio);
    // A new QImage holds undefined pixels, which could otherwise be counted as solid colour.
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Allows for rounding in rendering: a channel of 100 matches 102 but not 103. Alpha is not
// compared.
bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

// What a shown colour is: a symbol or text drawn on something, or what it is
// drawn on. The two sets of roles keep one scheme's text colour from passing
// for the other scheme's background.
enum class Layer { ink, ground };

bool onLayer(ColorRole role, Layer layer)
{
    // The four background and line roles are ground and the remaining roles count as ink. A new
    // background role has to be added here, or it would be accepted as a symbol colour.
    const bool ground = role == ColorRole::canvas || role == ColorRole::surface || role == ColorRole::surfaceInset ||
                        role == ColorRole::border;
    return ground == (layer == Layer::ground);
}

// Whether `shown` is a colour of `scheme` for `layer` (or the white drawn on
// brand colours in both schemes), and not one only the other scheme has.
testing::AssertionResult ofScheme(const QColor &shown, ColorScheme scheme, Layer layer)
{
    if (!shown.isValid())
        return testing::AssertionFailure() << "nothing drawn";
    if (layer == Layer::ink && near(shown, Qt::white))
        return testing::AssertionSuccess();
    const ColorScheme other = scheme == ColorScheme::light ? ColorScheme::dark : ColorScheme::light;
    // The current scheme is searched first, so a colour that both schemes share passes.
    for (const ColorRole role : Theme::allRoles)
        if (onLayer(role, layer) && near(shown, Theme::color(role, scheme)))
            return testing::AssertionSuccess();
    // Reached only on failure. This pass tells a colour left over from the other scheme from one
    // that is in neither, which makes the message more useful.
    for (const ColorRole role : Theme::allRoles)
        if (onLayer(role, layer) && near(shown, Theme::color(role, other)))
            return testing::AssertionFailure()
                   << shown.name().toStdString() << " is " << Theme::roleName(role) << " of the other scheme";
    return testing::AssertionFailure() << shown.name().toStdString() << " is no theme colour";
}

// One sampled colour, with the part's name for the failure message and the layer that decides
// which roles it may match.
struct Shown {
    QString part;
    QColor colour;
    Layer layer = Layer::ink;
};

// The main window over a session whose task card waits for an approval,
// with the first-run guide on, beside onboarding, an empty diff sheet and a
// review comment, under the theme controller that Settings > General >
// Appearance drives.
class SchemeSwitchTest : public test::ShellFixture {
protected:
    SchemeSwitchTest()
    {
        app->setAppearance(Appearance::light);
        controller = std::make_unique<ThemeController>(*app, nullptr);
        repo = addFolder(QStringLiteral("demo"));
        session = app->createSession(repo, false, true);
        drainBackgroundWork();
        auto command = std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("npm test"),
                                                      QStringLiteral("ok\n"), QStringLiteral("completed"));
        command->setExitCode(0);
        // The three entries give the transcript a user message, a finished command and an approval
        // that is still open. The last one supplies the ApprovalRow that the test waits for.
        session->setEntries(
            {TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("add the tests"))), TimelineEntry(command),
             TimelineEntry(std::make_shared<ApprovalEntry>(
                 ApprovalRequest{QStringLiteral("a1"), ApprovalRequest::Kind::command, QStringLiteral("Run command"),
                                 QStringLiteral("npm install --save-dev vitest"), std::nullopt}))});
        app->setFirstRunGuideActive(true);
        app->setSelectedSessionID(session->id());
        window = std::make_unique<MainWindow>(*app, updater.get());
        window->show();
        onboarding = std::make_unique<OnboardingView>(*app);
        onboarding->resize(900, 760);
        onboarding->show();
        status = std::make_unique<StatusLine>(QFont());
        status->setStatus(QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("Loading available models…"),
                          ColorRole::textSecondary);
        status->show();
        emptyDiff = std::make_unique<DiffContainer>(QStringLiteral("Changes"), false, QString(), [] {});
        emptyDiff->show();
        comment = std::make_unique<CommentBubble>(
            DiffComment{QUuid::createUuid(), QStringLiteral("a.txt"), {}, QStringLiteral("+x"), {},
                        QStringLiteral("Name it better")},
            nullptr);
        comment->show();
    }
    // The views go before the controller, and the global palette and scheme are put back after it,
    // when it can no longer change them. Later tests in the same process then start from the same
    // state.
    ~SchemeSwitchTest() override
    {
        comment.reset();
        emptyDiff.reset();
        status.reset();
        onboarding.reset();
        window.reset();
        controller.reset();
        QApplication::setPalette(startPalette);
        Theme::setScheme(ColorScheme::light);
        drainBackgroundWork();
    }

    SidebarView *sidebar() const { return window->findChild<SidebarView *>(); }

    // Every named part and the colour it shows now.
    QList<Shown> shownColours()
    {
        QList<Shown> shown;
        SidebarView *side = sidebar();
        shown.append({QStringLiteral("sidebar: Add repository icon"),
                      iconColour(side->findChild<QPushButton *>(QStringLiteral("sidebar.add-repository"))->icon())});
        for (QToolButton *button : side->findChildren<QToolButton *>())
            if (!button->icon().isNull())
                shown.append({QStringLiteral("sidebar button ") + button->objectName(), iconColour(button->icon())});
        QWidget *searchFrame = side->findChild<QLineEdit *>(QStringLiteral("sidebar.search"))->parentWidget();
        shown.append({QStringLiteral("sidebar: magnifier"),
                      symbolColour(drawn(searchFrame->layout()->itemAt(0)->widget()))});
        // Built anew on each call, so its icons are those a user would get by opening the menu
        // now. The unique_ptr deletes it on return although the sidebar is its parent.
        std::unique_ptr<QMenu> menu(side->repositoryMenu(repo, side));
        for (QAction *action : menu->actions())
            if (!action->isSeparator())
                shown.append({QStringLiteral("repository menu: ") + action->text(), iconColour(action->icon())});

        const QList<TaskCard *> cards = window->findChildren<TaskCard *>();
        // Without this check an empty list would let the loop below pass without sampling
        // anything.
        EXPECT_FALSE(cards.isEmpty());
        for (TaskCard *card : cards)
            for (QAbstractButton *button : card->findChildren<QAbstractButton *>())
                if (!button->icon().isNull())
                    shown.append({QStringLiteral("step row button ") + button->text(), iconColour(button->icon())});
        // Every symbol the screens show, the step rows' among them; a label
        // holding a picture is a symbol drawn for one scheme.
        for (QWidget *root : QList<QWidget *>{window.get(), onboarding.get(), emptyDiff.get(), comment.get()}) {
            // isVisibleTo leaves out labels hidden inside their screen, which nobody sees in
            // either scheme.
            for (QLabel *label : root->findChildren<QLabel *>())
                if (!label->pixmap().isNull() && label->isVisibleTo(root))
                    shown.append({QStringLiteral("picture label ") + label->objectName(), symbolColour(drawn(label))});
            for (SymbolIcon *icon : root->findChildren<SymbolIcon *>())
                if (!icon->symbol().isEmpty() && icon->isVisibleTo(root))
                    shown.append({QStringLiteral("symbol ") + icon->symbol(), symbolColour(drawn(icon))});
        }
        const QList<ApprovalRow *> approvals = window->findChildren<ApprovalRow *>();
        EXPECT_EQ(approvals.size(), 1);
        for (ApprovalRow *row : approvals) {
            // grab paints the background too, unlike drawn. The pixel near the corner is taken for
            // the box's fill and is therefore matched against the ground roles.
            const QImage box = row->findChild<QScrollArea *>()->widget()->grab().toImage();
            shown.append({QStringLiteral("approval detail background"), box.pixelColor(2, 2), Layer::ground});
        }

        FirstRunGuideView *guide = window->root().mainView()->guide();
        EXPECT_TRUE(guide);
        if (guide)
            shown.append({QStringLiteral("guide: dismiss icon"), iconColour(guide->dismissButton()->icon())});

        // This button is judged by the text colour in its palette, so nothing has to be rendered.
        shown.append({QStringLiteral("onboarding: Save without verifying"),
                      onboarding->saveAnywayButton()->palette().color(QPalette::ButtonText)});
        shown.append({QStringLiteral("status line icon"),
                      symbolColour(drawn(status->layout()->itemAt(0)->widget()))});
        return shown;
    }

    // Member initialisers run before the constructor's body, so this is the palette from before
    // the ThemeController exists.
    QPalette startPalette = QApplication::palette();
    std::unique_ptr<ThemeController> controller;
    Repository repo;
    std::shared_ptr<ChatSession> session;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<OnboardingView> onboarding;
    std::unique_ptr<StatusLine> status;
    std::unique_ptr<DiffContainer> emptyDiff;
    std::unique_ptr<CommentBubble> comment;
};

} // namespace

// The return to light matters: a part that follows the first change but not the second would pass
// a test with only one switch.
TEST_F(SchemeSwitchTest, EverySymbolAndBoxFollowsLightDarkLight)
{
    // The transcript builds its rows some time after the window is shown, and sampling before that
    // would miss the approval box.
    ASSERT_TRUE(test::waitUntil([&] { return !window->findChildren<ApprovalRow *>().isEmpty(); }));
    const struct {
        Appearance appearance;
        ColorScheme scheme;
    } steps[] = {{Appearance::light, ColorScheme::light},
                 {Appearance::dark, ColorScheme::dark},
                 {Appearance::light, ColorScheme::light}};
    for (const auto &step : steps) {
        app->setAppearance(step.appearance);
        QCoreApplication::processEvents();
        // Stops here if the switch itself failed, since every colour check after it would compare
        // against the wrong scheme.
        ASSERT_EQ(Theme::scheme(), step.scheme);
        SCOPED_TRACE(step.scheme == ColorScheme::dark ? "dark" : "light");
        for (const Shown &shown : shownColours()) {
            EXPECT_TRUE(ofScheme(shown.colour, step.scheme, shown.layer)) << shown.part.toStdString();
        }
    }
}
