/*
 * Pins the theme's colours and the logo's geometry to literal numbers. Colours are read in two
 * ways, by naming a scheme or through the process-wide scheme in effect, and the tests that change
 * the latter hold a guard that sets it back to light. Card colours are checked against the same
 * roles, while the glyph and logo geometry is computed from a rectangle without painting anything.
 * The last test covers the raw values of the appearance setting.
 */
#include "theme/Theme.h"

#include "state/AppModel.h"

#include "views/components/Card.h"
#include "views/components/QuelvarLogo.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

struct RoleCase {
    ColorRole role;
    float light[3];
    float dark[3];
};

// The palette's values, written out once more so a typo in the table of
// values is caught.
const RoleCase roleCases[] = {
    {ColorRole::canvas, {0.972f, 0.976f, 0.984f}, {0.106f, 0.110f, 0.125f}},
    {ColorRole::surface, {1, 1, 1}, {0.137f, 0.141f, 0.157f}},
    {ColorRole::surfaceInset, {0.949f, 0.953f, 0.961f}, {0.169f, 0.173f, 0.192f}},
    {ColorRole::border, {0.894f, 0.906f, 0.922f}, {0.216f, 0.220f, 0.243f}},
    {ColorRole::textPrimary, {0.10f, 0.11f, 0.13f}, {0.925f, 0.929f, 0.937f}},
    {ColorRole::textSecondary, {0.40f, 0.43f, 0.49f}, {0.62f, 0.64f, 0.68f}},
    {ColorRole::textTertiary, {0.60f, 0.63f, 0.69f}, {0.44f, 0.46f, 0.50f}},
    {ColorRole::accent, {0.231f, 0.408f, 0.949f}, {0.231f, 0.408f, 0.949f}},
    {ColorRole::accentSecondary, {0.05f, 0.62f, 0.71f}, {0.05f, 0.62f, 0.71f}},
    {ColorRole::calm, {0.05f, 0.62f, 0.71f}, {0.05f, 0.62f, 0.71f}},
    {ColorRole::success, {0.13f, 0.62f, 0.36f}, {0.13f, 0.62f, 0.36f}},
    {ColorRole::danger, {0.86f, 0.27f, 0.30f}, {0.86f, 0.27f, 0.30f}},
    {ColorRole::warning, {0.82f, 0.55f, 0.05f}, {0.82f, 0.55f, 0.05f}},
};

// The tolerance of 0.0001 is finer than an 8-bit channel: 0.972 rounded to 248 of 255 would read
// back as about 0.9725 and fail. A colour has to be built from its fractions, and it must be fully
// opaque.
void expectRgb(const QColor &c, const float (&rgb)[3], const char *what)
{
    EXPECT_NEAR(c.redF(), rgb[0], 1e-4) << what;
    EXPECT_NEAR(c.greenF(), rgb[1], 1e-4) << what;
    EXPECT_NEAR(c.blueF(), rgb[2], 1e-4) << what;
    EXPECT_EQ(c.alphaF(), 1.0) << what;
}

// Sets the scheme to light when it goes out of scope, also when a failed ASSERT leaves the test
// early. It does not remember the scheme that was in effect before.
class SchemeGuard {
public:
    ~SchemeGuard() { Theme::setScheme(ColorScheme::light); }
};

} // namespace

TEST(ThemeTest, EveryRoleHasItsLightAndDarkValue)
{
    // Stops the test if a role is added to the theme's list without a row in this table. The
    // lengths are compared, not the roles.
    ASSERT_EQ(std::size(roleCases), std::size(Theme::allRoles));
    SchemeGuard guard;
    for (const RoleCase &c : roleCases) {
        const char *name = Theme::roleName(c.role);
        expectRgb(Theme::color(c.role, ColorScheme::light), c.light, name);
        expectRgb(Theme::color(c.role, ColorScheme::dark), c.dark, name);
        // What painting reads follows the scheme in effect.
        Theme::setScheme(ColorScheme::dark);
        expectRgb(Theme::color(c.role), c.dark, name);
        Theme::setScheme(ColorScheme::light);
        expectRgb(Theme::color(c.role), c.light, name);
    }
}

TEST(ThemeTest, BrandIsTheSameInBothSchemes)
{
    SchemeGuard guard;
    const auto brand = [] {
        return std::vector<QColor>{Brand::accent(),  Brand::accentSecondary(), Brand::calm(),
                                   Brand::success(), Brand::danger(),          Brand::warning()};
    };
    Theme::setScheme(ColorScheme::light);
    const auto light = brand();
    Theme::setScheme(ColorScheme::dark);
    EXPECT_EQ(brand(), light);
    EXPECT_EQ(Brand::accent(), Theme::color(ColorRole::accent));

    const QLinearGradient g = Brand::iconGradient(QRectF(0, 0, 100, 100));
    EXPECT_EQ(g.start(), QPointF(0, 0));
    EXPECT_EQ(g.finalStop(), QPointF(100, 100));
    ASSERT_EQ(g.stops().size(), 2);
    expectRgb(g.stops()[0].second, {0.184f, 0.42f, 0.965f}, "gradient start");
    expectRgb(g.stops()[1].second, {0.361f, 0.576f, 1.0f}, "gradient end");
}

TEST(ThemeTest, CardColoursWithAndWithoutATint)
{
    SchemeGuard guard;
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        Theme::setScheme(scheme);
        const Card::Colors plain = Card::colors(std::nullopt);
        EXPECT_EQ(plain.fill, Theme::color(ColorRole::surface));
        EXPECT_EQ(plain.border, Theme::color(ColorRole::border));

        const Card::Colors tinted = Card::colors(ThemeColor(ColorRole::success));
        // rgb() leaves the alpha out, so the tint's colour is compared exactly and its strength
        // separately with a small tolerance.
        EXPECT_EQ(tinted.fill.rgb(), Brand::success().rgb());
        EXPECT_NEAR(tinted.fill.alphaF(), 0.06, 0.005);
        EXPECT_EQ(tinted.border.rgb(), Brand::success().rgb());
        EXPECT_NEAR(tinted.border.alphaF(), 0.35, 0.005);
    }
    EXPECT_EQ(Card::shadow(true).radius, 16);
    EXPECT_EQ(Card::shadow(true).offsetY, 6);
    EXPECT_EQ(Card::shadow(false).radius, 7);
    EXPECT_EQ(Card::shadow(false).offsetY, 2);
}

TEST(LogoTest, GlyphDrawsInTheCentredSquare)
{
    // The largest centred square has a side of 100 and starts at x = 50. The first dot, at 26 and
    // 33 hundredths of the side, therefore lands on (76, 33).
    const GatewayGlyphGeometry g = gatewayGlyphGeometry(QRectF(0, 0, 200, 100), 0.06);
    EXPECT_DOUBLE_EQ(g.lineWidth, 100 * 0.06);
    ASSERT_EQ(g.dots.size(), 5);
    EXPECT_EQ(g.dots[0].centre, QPointF(76, 33));
    EXPECT_DOUBLE_EQ(g.dots[0].radius, 4);
    EXPECT_EQ(g.dots[3].centre, QPointF(126, 50));
    EXPECT_EQ(g.dots[4].centre, QPointF(100, 50));
    EXPECT_DOUBLE_EQ(g.dots[4].radius, 7);
    ASSERT_EQ(g.lines.size(), 4);
    // The line stops short of both centres: it starts 2 to the right of the dot at (76, 33) and
    // ends 3 to the left of the middle one at (100, 50).
    EXPECT_EQ(g.lines[0], QLineF(78, 33, 97, 50));
    EXPECT_EQ(g.lines[3], QLineF(103, 50, 124, 50));

    // A tall canvas centres vertically.
    const GatewayGlyphGeometry tall = gatewayGlyphGeometry(QRectF(10, 0, 100, 300), 0.1);
    // The square starts 100 down, at (300 - 100) / 2, which puts its middle at 150; the line width
    // is 100 * 0.1.
    EXPECT_EQ(tall.dots[4].centre, QPointF(60, 150));
    EXPECT_DOUBLE_EQ(tall.lineWidth, 10);
}

TEST(LogoTest, LogoOfSizeHundred)
{
    for (const bool shadow : {true, false}) {
        const QuelvarLogoGeometry g = quelvarLogoGeometry(QRectF(0, 0, 100, 100), shadow);
        EXPECT_DOUBLE_EQ(g.cornerRadius, 23.5);
        EXPECT_DOUBLE_EQ(g.glyph.lineWidth, 4.5);
        // The same radii as a bare glyph in a square of side 100, so the glyph gets the logo's
        // whole square with no margin.
        EXPECT_DOUBLE_EQ(g.glyph.dots[0].radius, 4);
        EXPECT_DOUBLE_EQ(g.glyph.dots[4].radius, 7);
        // Same radius and offset either way; only the colour is clear without.
        EXPECT_DOUBLE_EQ(g.shadowRadius, 16);
        EXPECT_DOUBLE_EQ(g.shadowOffsetY, 8);
        EXPECT_EQ(g.shadowColor.rgb(), Brand::accent().rgb());
        EXPECT_NEAR(g.shadowColor.alphaF(), shadow ? 0.32 : 0.0, 0.005);
    }
}

TEST(AppearanceTest, RawValuesAreExactAndListedInPickerOrder)
{
    EXPECT_EQ(allCases<Appearance>(), (std::vector<Appearance>{Appearance::system, Appearance::light,
                                                               Appearance::dark}));
    // Matching is exact, so neither a capital letter nor a leading space is forgiven.
    const struct {
        const char *raw;
        std::optional<Appearance> value;
    } cases[] = {
        {"system", Appearance::system}, {"light", Appearance::light}, {"dark", Appearance::dark},
        {"Dark", std::nullopt},         {"", std::nullopt},           {" dark", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fromRawValue<Appearance>(QString::fromLatin1(c.raw)), c.value) << c.raw;
}
