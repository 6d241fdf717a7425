/*
 * Tests the arena's model picker, first its search as a plain function and then the widget over a
 * real competitor. The filter tests pass a catalog and a search text to ArenaPicker::filtered and
 * compare the order of ids. The widget tests share a fixture that gives the app three models and
 * makes later loads bring the same three; they open the popup with a click, drive it with mouse
 * and keys, and read the result from the competitor. The layout tests grab the widget as an image
 * and measure where ink or highlight lies, so they depend on contrast limits and on font metrics.
 */
#include "../state/ArenaTestSupport.h"

#include "views/arena/ArenaModelPicker.h"

#include "core/ShortModelName.h"
#include "theme/Symbols.h"
#include "ColourChecks.h"

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Fills only the fields these tests use. Without a name the model is listed by its id, and the
// window is the token count that a competitor takes over when the model is chosen.
BrenvaldiumModel named(const QString &id, std::optional<QString> name = std::nullopt,
                       std::optional<qint64> window = std::nullopt)
{
    BrenvaldiumModel m;
    m.id = id;
    m.displayName = std::move(name);
    m.maxInputTokens = window;
    return m;
}

// Reduces models to their ids, so a failed comparison is about order and membership only.
QStringList idsOf(const QList<BrenvaldiumModel> &models)
{
    QStringList out;
    for (const BrenvaldiumModel &m : models)
        out << m.id;
    return out;
}

// ---- filtered, without widgets

TEST(ArenaPickerFiltered, RanksByTheBetterOfNameAndIdKeepingCatalogOrderOnTies)
{
    const QList<BrenvaldiumModel> catalog = {
        named(QStringLiteral("anthropic/claude-x"), QStringLiteral("Claude X")),
        named(QStringLiteral("openai/gpt-5"), QStringLiteral("GPT-5")),
        named(QStringLiteral("openai/gpt-5-mini"), QStringLiteral("GPT-5 Mini")),
        named(QStringLiteral("zeta/gpt-5")),
        named(QStringLiteral("xai/grok"), QStringLiteral("Grok")),
    };
    struct Case {
        const char *search;
        QStringList expected;
    };
    const Case cases[] = {
        // Punctuation and blanks normalise to nothing: the catalog as it is.
        {" -/. ", idsOf(catalog)},
        {"", idsOf(catalog)},
        // A provider prefix matches only through the id.
        {"openai", {QStringLiteral("openai/gpt-5"), QStringLiteral("openai/gpt-5-mini")}},
        // "GPT-5" by name (1000 + 4 - 4 + 500) beats the ids; the id-only
        // model scores by its id "zetagpt5" (1000 + 4 - 8) and ranks after
        // "GPT-5 Mini" by name (1000 + 4 - 8 + 500).
        {"gpt5", {QStringLiteral("openai/gpt-5"), QStringLiteral("openai/gpt-5-mini"), QStringLiteral("zeta/gpt-5")}},
        {"nothing-like-it", {}},
    };
    // The trace names the search text of the failing case, since the expectation is on the same
    // line for all of them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(idsOf(ArenaPicker::filtered(catalog, QString::fromUtf8(c.search))), c.expected);
    }
}

// The ids run against the alphabet, p/zz before p/aa, so a tie broken by id would turn the order
// round and fail. "beta" occurs in neither id, which leaves the equal names to decide.
TEST(ArenaPickerFiltered, EqualScoresStayInCatalogOrder)
{
    // Same name length and position: equal scores, no name tie-break.
    const QList<BrenvaldiumModel> catalog = {
        named(QStringLiteral("p/zz"), QStringLiteral("Beta")),
        named(QStringLiteral("p/aa"), QStringLiteral("Beta")),
    };
    EXPECT_EQ(idsOf(ArenaPicker::filtered(catalog, QStringLiteral("beta"))),
              (QStringList{QStringLiteral("p/zz"), QStringLiteral("p/aa")}));
}

// ---- the picker over a real competitor

class ArenaModelPickerTest : public ArenaTest {
protected:
    void SetUp() override
    {
        ArenaTest::SetUp();
        app->setModels({named(QStringLiteral("a/m1"), QStringLiteral("Model One"), 100000),
                        named(QStringLiteral("b/m2"), QStringLiteral("Model Two"), 200000),
                        named(QStringLiteral("c/m3"), std::nullopt, 300000)});
        // The loader has to bring the same three models that were just set; otherwise a load
        // during a test would swap the catalog under an open popup.
        serve(app->models());
    }
    // The catalog the next load brings.
    void serve(const QList<BrenvaldiumModel> &catalog)
    {
        AppModel::Services services;
        // The catalog is captured by value because the function is stored and may be called after
        // the caller's list is gone.
        services.fetchModels = [catalog](bool) -> QCoro::Task<BrenvaldiumAPI::FetchModelsResult> {
            BrenvaldiumAPI::FetchModelsResult result;
            result.models = std::vector<BrenvaldiumModel>(catalog.begin(), catalog.end());
            co_return result;
        };
        // Answers at once that there is no price, so no test here waits for one.
        services.fetchPricing = [](QString) -> QCoro::Task<std::optional<ModelPricing>> { co_return std::nullopt; };
        app->setServices(services);
    }
};

TEST_F(ArenaModelPickerTest, ChoosingSetsTheModelAndItsWindowThenCloses)
{
    ArenaController &a = open(ArenaMode::readOnly);
    ASSERT_TRUE(a.left());
    // Declared before the picker, so the picker is destroyed first. In the other order the host
    // would delete a child that lives on the stack.
    QWidget host;
    ArenaModelPicker picker(a.left(), *app, &host);
    host.show();
    const QString before = a.left()->modelID();
    EXPECT_EQ(picker.text(), shortModelName(before));
    EXPECT_EQ(picker.toolTip(), QStringLiteral("Choose this side's model"));

    QTest::mouseClick(&picker, Qt::LeftButton);
    ASSERT_TRUE(picker.isOpen());
    EXPECT_EQ(picker.searchField()->placeholderText(), QStringLiteral("Search models\u2026"));
    EXPECT_EQ(picker.list()->size(), QSize(280, 260));
    // Asserted, not just expected, because item(2) and the loop below need all three rows to
    // exist.
    ASSERT_EQ(picker.list()->count(), 3);
    // The id stands in for a missing display name; the current model is checked.
    EXPECT_EQ(picker.list()->item(2)->text(), QStringLiteral("c/m3"));
    // Comparing the two truth values checks both directions: the row of the current model must be
    // described as "current", and a row of another model must not.
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(picker.list()->item(row)->data(Qt::AccessibleDescriptionRole).toString() == QStringLiteral("current"),
                  picker.listed()[row].id == before)
            << row;

    // Escape closes and keeps the search.
    QTest::keyClicks(picker.searchField(), QStringLiteral("m3"));
    EXPECT_EQ(picker.list()->count(), 1);
    QTest::keyClick(picker.popup(), Qt::Key_Escape);
    EXPECT_FALSE(picker.isOpen());
    QTest::mouseClick(&picker, Qt::LeftButton);
    ASSERT_TRUE(picker.isOpen());
    EXPECT_EQ(picker.searchField()->text(), QStringLiteral("m3"));

    // The search kept from before still filters the list, so row 0 is c/m3 here and not a/m1.
    QListWidgetItem *row = picker.list()->item(0);
    // An item view takes its mouse events through the viewport, and visualItemRect is in the
    // viewport's coordinates, so the click goes there and not to the list.
    QTest::mouseClick(picker.list()->viewport(), Qt::LeftButton, {},
                      picker.list()->visualItemRect(row).center());
    EXPECT_FALSE(picker.isOpen());
    // Choosing a row clears the search, whereas Escape above kept it.
    EXPECT_EQ(picker.search(), QString());
    EXPECT_EQ(a.left()->modelID(), QStringLiteral("c/m3"));
    // 300000 is the window that SetUp gave c/m3, so the choice carried over more than the id.
    EXPECT_EQ(a.left()->advertisedContextWindow(), std::optional<qint64>(300000));
    // The button drops the provider prefix: "c/m3" reads "m3", while the list showed the full id.
    EXPECT_EQ(picker.text(), QStringLiteral("m3"));
    // Only this competitor changed.
    EXPECT_NE(a.right()->modelID(), QStringLiteral("c/m3"));
}

TEST_F(ArenaModelPickerTest, TheKeyboardRowOutlivesACatalogLoad)
{
    ArenaController &a = open(ArenaMode::readOnly);
    QWidget host;
    ArenaModelPicker picker(a.left(), *app, &host);
    host.show();
    QTest::mouseClick(&picker, Qt::LeftButton);
    ASSERT_TRUE(picker.isOpen());
    // A load still under way could replace the rows while the keys move through them. With it
    // finished, the load started below is the one that changes the catalog.
    ASSERT_TRUE(waitUntil([&] { return !app->modelsLoading(); }));
    QTest::keyClick(picker.searchField(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), picker.list());
    QTest::keyClick(picker.list(), Qt::Key_Down);
    QTest::keyClick(picker.list(), Qt::Key_Down);
    // Reads the keyboard's place as a model id, through listed(), whose order matches the rows.
    // Comparing row numbers would miss the point, as the same model changes its row. Empty when
    // there is no current row.
    const auto keyboardRow = [&] {
        const int row = picker.list()->currentRow();
        return row >= 0 ? picker.listed().at(row).id : QString();
    };
    const QString chosen = keyboardRow();
    ASSERT_FALSE(chosen.isEmpty());
    // The keyboard must stand on a model other than the competitor's own, or the last expectation
    // would hold even if Return did nothing.
    ASSERT_NE(chosen, a.left()->modelID());

    // A load lands a catalog with a model in front.
    QList<BrenvaldiumModel> catalog = app->models();
    // The new first model moves the others down by one: a model at row 2 is at row 3 afterwards. A
    // picker that kept the row number would end up on the neighbour.
    catalog.prepend(named(QStringLiteral("0/new"), QStringLiteral("A New Model")));
    serve(catalog);
    app->loadModels(false);
    // The catalog may land after loadModels has returned, so the fourth row is awaited before the
    // keyboard's place is read.
    ASSERT_TRUE(waitUntil([&] { return picker.list()->count() == 4; }));
    EXPECT_EQ(keyboardRow(), chosen);
    QTest::keyClick(picker.list(), Qt::Key_Return);
    EXPECT_FALSE(picker.isOpen());
    EXPECT_EQ(a.left()->modelID(), chosen);
}

TEST_F(ArenaModelPickerTest, WhenTheKeyboardsModelLeavesTheNearestRowTakesItsPlace)
{
    ArenaController &a = open(ArenaMode::readOnly);
    QWidget host;
    ArenaModelPicker picker(a.left(), *app, &host);
    host.show();
    // A copy of the full catalog, because the loop shortens the app's own and each case has to
    // start from all three.
    const QList<BrenvaldiumModel> catalog = app->models();
    const auto keyboardRow = [&] {
        const int row = picker.list()->currentRow();
        return row >= 0 ? picker.listed().at(row).id : QString();
    };
    struct Case {
        const char *name;
        int row;         // where the keyboard stands
        QString leaving; // the model that goes
        QString expected;
    };
    // Removing b/m2 from row 1 leaves a/m1, c/m3, so row 1 now holds c/m3. Removing c/m3 from row
    // 2 leaves no row 2, so the place falls back to row 1, b/m2. Removing a/m1 from row 0 puts
    // b/m2 there.
    const Case cases[] = {
        {"a middle row: the next one moves up", 1, QStringLiteral("b/m2"), QStringLiteral("c/m3")},
        {"the last row: the one above it", 2, QStringLiteral("c/m3"), QStringLiteral("b/m2")},
        {"the first row: the new first", 0, QStringLiteral("a/m1"), QStringLiteral("b/m2")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app->setModels(catalog);
        QTest::mouseClick(&picker, Qt::LeftButton);
        ASSERT_TRUE(picker.isOpen());
        picker.list()->setCurrentRow(c.row);
        ASSERT_EQ(keyboardRow(), catalog.at(c.row).id);
        QList<BrenvaldiumModel> without = catalog;
        without.removeIf([&](const BrenvaldiumModel &m) { return m.id == c.leaving; });
        app->setModels(without);
        ASSERT_EQ(picker.list()->count(), 2);
        EXPECT_EQ(keyboardRow(), c.expected);
        // Closed again so that the click of the next case opens the popup.
        picker.popup()->hide();
    }

    // A search that filters the keyboard's model out does the same.
    app->setModels(catalog);
    QTest::mouseClick(&picker, Qt::LeftButton);
    ASSERT_TRUE(picker.isOpen());
    picker.list()->setCurrentRow(0);
    // Blanks do not count in a search, so this looks for "modelt". "Model Two" has it; "Model One"
    // and c/m3 do not, and the keyboard's row 0 disappears.
    QTest::keyClicks(picker.searchField(), QStringLiteral("model t"));
    ASSERT_EQ(picker.list()->count(), 1);
    EXPECT_EQ(keyboardRow(), QStringLiteral("b/m2"));
}

TEST_F(ArenaModelPickerTest, LockedOnceTheRaceStarts)
{
    ArenaController &a = open(ArenaMode::readOnly);
    QWidget host;
    ArenaModelPicker picker(a.left(), *app, &host);
    host.show();
    struct Case {
        const char *name;
        std::function<void()> lock;
        std::function<void()> unlock;
    };
    // A thread id and a running status each lock the picker alone. Every case undoes its own lock
    // before the next begins, so neither can hide a failure of the other.
    const Case cases[] = {
        {"thread", [&] { a.left()->setThreadId(QStringLiteral("t-1")); }, [&] { a.left()->setThreadId(std::nullopt); }},
        {"running", [&] { a.left()->setStatus(SessionStatus::running); },
         [&] { a.left()->setStatus(SessionStatus::idle); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.lock();
        EXPECT_TRUE(picker.property("locked").toBool());
        EXPECT_EQ(picker.toolTip(), QStringLiteral("Model is locked once the race starts"));
        QTest::mouseClick(&picker, Qt::LeftButton);
        EXPECT_FALSE(picker.isOpen());
        // A row chosen from a popup opened before the lock changes nothing.
        const QString model = a.left()->modelID();
        // Calls choose directly, since a locked picker does not open and the click on a row can't
        // be made here.
        picker.choose(QStringLiteral("b/m2"));
        EXPECT_EQ(a.left()->modelID(), model);
        c.unlock();
        EXPECT_FALSE(picker.property("locked").toBool());
    }
}

TEST_F(ArenaModelPickerTest, TheCurrentModelsCheckSitsAtTheRowsTrailingEnd)
{
    ArenaController &a = open(ArenaMode::readOnly);
    // Puts the check on row 1 and leaves row 0 as the plain row to compare with.
    a.left()->setModelID(QStringLiteral("b/m2"));
    QWidget host;
    ArenaModelPicker picker(a.left(), *app, &host);
    host.show();
    QTest::mouseClick(&picker, Qt::LeftButton);
    ASSERT_TRUE(picker.isOpen());
    QListWidget *list = picker.list();
    ASSERT_EQ(list->count(), 3);
    const QImage image = list->viewport()->grab().toImage();
    // Taken at the outermost column, which is right of the row's padding and so free of both name
    // and check. Pixel positions equal widget positions only at a device pixel ratio of 1.
    const QColor background = image.pixelColor(image.width() - 1, list->visualItemRect(list->item(1)).center().y());
    // The leftmost and rightmost columns of a row that hold ink.
    auto inked = [&](int row) {
        const QRect rect = list->visualItemRect(list->item(row));
        int left = -1;
        int right = -1;
        // Goes column by column from the left, so the first hit is the left edge and the last hit
        // the right edge. A row without ink gives -1 for both, which the check on otherLeft below
        // catches.
        for (int x = 0; x < image.width(); ++x)
            for (int y = rect.top(); y <= rect.bottom(); ++y)
                if (contrast(image.pixelColor(x, y), background) > 2.0) {
                    if (left < 0)
                        left = x;
                    right = x;
                }
        return std::pair{left, right};
    };
    const auto [currentLeft, currentRight] = inked(1);
    const auto [otherLeft, otherRight] = inked(0);
    const int width = list->viewport()->width();
    EXPECT_GE(otherLeft, 8) << "the name keeps its padding";
    EXPECT_EQ(currentLeft, otherLeft) << "the name starts where the other rows' names start";
    EXPECT_LT(otherRight, width / 2) << "no check on a row that is not current";
    // Together with the next line this leaves a narrow band for the check's right edge: in a
    // viewport 280 wide, columns 257 to 272.
    EXPECT_GT(currentRight, width - 24) << "the check at the trailing end";
    EXPECT_LE(currentRight, width - 8) << "inside the row's padding";
}

// The list fills the popup under the search field, its rows 1 apart and
// 4 in from its top, each row's name 5 from the row's top and bottom.
TEST_F(ArenaModelPickerTest, TheListAndItsRowsKeepTheirRoom)
{
    ArenaController &a = open(ArenaMode::readOnly);
    QWidget host;
    ArenaModelPicker picker(a.left(), *app, &host);
    host.show();
    QTest::mouseClick(&picker, Qt::LeftButton);
    ASSERT_TRUE(picker.isOpen());
    QListWidget *list = picker.list();
    ASSERT_EQ(list->count(), 3);
    // The popup's area inside its frame. The list's top is not compared, because the search field
    // stands above it.
    const QRect inside = picker.popup()->contentsRect();
    EXPECT_EQ(list->geometry().left(), inside.left());
    EXPECT_EQ(list->geometry().right(), inside.right());
    EXPECT_EQ(list->geometry().bottom(), inside.bottom());

    // Where each row shows: the band the current row's highlight fills,
    // down the list's leading edge.
    QWidget *viewport = list->viewport();
    // Makes the row current and measures its highlight in column 2, which lies left of the names.
    // The bottom pixel of that column serves as the empty colour, so the rows must not fill the
    // viewport. The limit of 1.05 is low because a highlight may differ only slightly from its
    // surroundings.
    auto band = [&](int row) {
        list->setCurrentRow(row);
        const QImage image = viewport->grab().toImage();
        const QColor empty = image.pixelColor(2, image.height() - 1);
        int top = -1;
        int bottom = -1;
        for (int y = 0; y < image.height(); ++y)
            if (contrast(image.pixelColor(2, y), empty) > 1.05) {
                if (top < 0)
                    top = y;
                bottom = y;
            }
        return std::pair{top, bottom};
    };
    const int lineHeight = QFontMetrics(list->font()).height();
    int previousBottom = -1;
    for (int row = 0; row < 3; ++row) {
        const auto [top, bottom] = band(row);
        // Both edges belong to the band, hence the + 1. With a line height of 16 a row is 26 high,
        // so row 0 covers 4 to 29.
        EXPECT_EQ(bottom - top + 1, lineHeight + 2 * 5) << "row " << row;
        // An offset of 2 between inclusive edges leaves one empty pixel: after a band ending at 29
        // the next starts at 31.
        EXPECT_EQ(top, row == 0 ? 4 : previousBottom + 2) << "row " << row;
        previousBottom = bottom;
    }
    // The item's rectangle reaches past its highlight, so the space under the last row is part of
    // the item itself.
    EXPECT_EQ(list->visualItemRect(list->item(2)).bottom() - previousBottom, 4) << "room under the last row";
}

// On the button the model's name stands 5 from its chevron.
TEST_F(ArenaModelPickerTest, TheNameStandsFiveFromTheChevron)
{
    // Holds one colour scheme for the whole test, so the button and the separate chevron below are
    // drawn alike.
    const ScopedScheme drawn(ColorScheme::light);
    ArenaController &a = open(ArenaMode::readOnly);
    ArenaModelPicker picker(a.left(), *app);
    // The picker is in no layout here, so it is given its preferred size before it is drawn.
    picker.resize(picker.sizeHint());
    const QImage image = picker.grab().toImage();
    const QColor background = image.pixelColor(0, 0);
    auto inked = [&](int x) {
        for (int y = 0; y < image.height(); ++y)
            if (contrast(image.pixelColor(x, y), background) > 1.3)
                return true;
        return false;
    };
    // The chevron is the last run of inked columns.
    int x = image.width() - 1;
    // The first loop skips the blank columns at the right edge and the second crosses the chevron.
    // x then stands on the blank column before it, so the ink starts at x + 1.
    while (x >= 0 && !inked(x))
        --x;
    while (x >= 0 && inked(x))
        --x;
    const int chevronInk = x + 1;
    // Where the chevron's ink starts inside its own square.
    const QImage chevron =
        Symbols::pixmap(QStringLiteral("chevron.down"), 9, ColorRole::textTertiary, 1.0).toImage();
    int inset = 0;
    // Counts the leading columns of the symbol in which no pixel has an alpha above 80. The
    // chevron does not fill its square, and the 5 is measured to the square, not to the ink.
    while (inset < chevron.width() && [&] {
        for (int y = 0; y < chevron.height(); ++y)
            if (chevron.pixelColor(inset, y).alpha() > 80)
                return false;
        return true;
    }())
        ++inset;
    // The name is measured as a left-aligned label with mnemonics, in which an ampersand marks a
    // key and takes no width.
    const int flags = Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignVCenter | Qt::TextShowMnemonic;
    const int nameEnd = picker.nameLeft(picker.size()) +
                        QFontMetrics(picker.font()).boundingRect(picker.rect(), flags, picker.text()).width();
    // Ink at column 80 with an inset of 2 puts the square at 78; a name ending at 73 then leaves
    // the 5.
    EXPECT_EQ(chevronInk - inset - nameEnd, 5);
}

TEST_F(ArenaModelPickerTest, AnEmptyModelReadsSelectModel)
{
    ArenaController &a = open(ArenaMode::readOnly);
    // An empty id has no short name to show, so the button falls back to a prompt.
    a.left()->setModelID(QString());
    ArenaModelPicker picker(a.left(), *app);
    EXPECT_EQ(picker.text(), QStringLiteral("Select model"));
}

} // namespace
