/*
 * Checks how DesktopAppearance turns the desktop's colour scheme number into a dark, light or
 * unknown preference, first on bare values and then over a private D-Bus. The fixture connects a
 * client, and servePortal puts a fake portal on the same bus. Each bus test then waits for
 * settled() before it reads prefersDark(), because the answer arrives through the event loop.
 */
#include "platform/DesktopAppearance.h"

#include "support/FakeAppearancePortal.h"
#include "support/PrivateBus.h"
#include "support/Wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace quelvar;
using quelvar::test::waitUntil;

TEST(DesktopAppearanceValueTest, OneIsDarkZeroAndTwoAreLight)
{
    const struct {
        QVariant value;
        // No value means the input was not a usable number, which is kept apart from false
        // (light). Variants are unwrapped through each layer, so a 1 inside two QDBusVariants
        // still gives true.
        std::optional<bool> dark;
    } cases[] = {
        {QVariant::fromValue(uint(1)), true},
        {QVariant::fromValue(uint(0)), false},
        {QVariant::fromValue(uint(2)), false},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(uint(1))))), true},
        {QVariant::fromValue(QDBusVariant(uint(2))), false},
        {QVariant(QStringLiteral("dark")), std::nullopt},
        {QVariant(), std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DesktopAppearance::darkFromValue(c.value), c.dark) << c.value.typeName();
}

class DesktopAppearanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (bus.address.isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        client = bus.connect(QStringLiteral("client"));
        ASSERT_TRUE(client.isConnected());
    }
    void servePortal(uint scheme, bool legacy = false)
    {
        portal.setColorScheme(scheme);
        service = bus.connect(QStringLiteral("portal"));
        ASSERT_TRUE(portal.serve(service, legacy));
    }

    test::PrivateBus bus;
    test::FakeAppearancePortal portal;
    // QDBusConnection has no default constructor, so both members start on an empty, unconnected
    // name until bus.connect() replaces them.
    QDBusConnection service{QString()};
    QDBusConnection client{QString()};
};

TEST_F(DesktopAppearanceTest, ReadsThePreferenceAndFollowsItsChanges)
{
    servePortal(1);
    DesktopAppearance appearance(client);
    QSignalSpy changed(&appearance, &DesktopAppearance::changed);
    ASSERT_TRUE(waitUntil([&] { return appearance.settled(); }));
    EXPECT_EQ(appearance.prefersDark(), true);
    EXPECT_EQ(changed.count(), 1);

    portal.changeColorScheme(2);
    // An empty optional does not equal false, so this waits for a definite light answer.
    ASSERT_TRUE(waitUntil([&] { return appearance.prefersDark() == false; }));
    EXPECT_EQ(changed.count(), 2);

    // Other settings and a repeated value change nothing.
    portal.changeOther(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 1);
    // Both foreign settings carry 1, which would read as dark if either the namespace or the key
    // were ignored.
    portal.changeOther(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 1);
    portal.changeColorScheme(0);
    // Going from 2 to 0 stays light and emits nothing, so only this step to dark raises the count
    // from 2 to 3.
    portal.changeColorScheme(1);
    ASSERT_TRUE(waitUntil([&] { return appearance.prefersDark() == true; }));
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(DesktopAppearanceTest, AnOlderPortalIsReadThroughRead)
{
    servePortal(1, true);
    DesktopAppearance appearance(client);
    ASSERT_TRUE(waitUntil([&] { return appearance.settled(); }));
    EXPECT_EQ(appearance.prefersDark(), true);
    EXPECT_EQ(portal.reads, 1);
}

TEST_F(DesktopAppearanceTest, WithoutAPortalThePreferenceStaysUnknown)
{
    DesktopAppearance appearance(client);
    ASSERT_TRUE(waitUntil([&] { return appearance.settled(); }));
    EXPECT_FALSE(appearance.prefersDark());

    DesktopAppearance unconnected(QDBusConnection(QStringLiteral("never-connected")));
    // No wait is needed here: without a connection the object is settled as soon as it is
    // constructed.
    EXPECT_TRUE(unconnected.settled());
    EXPECT_FALSE(unconnected.prefersDark());
}
