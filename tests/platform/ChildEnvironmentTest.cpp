#include "platform/ChildEnvironment.h"
#include "platform/terminal/TerminalLaunch.h"

#include <QByteArray>
#include <QList>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

constexpr const char *variables[] = {"QUELVAR_TEST_USERS_OWN",  "QT_WAYLAND_CLIENT_BUFFER_INTEGRATION",
                                     "XDG_ACTIVATION_TOKEN",    "DESKTOP_STARTUP_ID",
                                     "WAYLAND_SOCKET",          "QT_WAYLAND_DISABLE_WINDOWDECORATION"};

// Puts every variable above back as it was and drops the copy.
class ChildEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : variables) {
            if (qEnvironmentVariableIsSet(name))
                m_saved.append({name, qgetenv(name)});
            qunsetenv(name);
        }
    }
    void TearDown() override
    {
        ChildEnvironment::discard();
        for (const char *name : variables)
            qunsetenv(name);
        for (const auto &[name, value] : m_saved)
            qputenv(name, value);
    }

    QList<std::pair<const char *, QByteArray>> m_saved;
};

bool has(const QStringList &environment, const char *entry)
{
    return environment.contains(QString::fromLatin1(entry));
}

} // namespace

// What a child starts from is the environment at start-up: the user's own
// variables stay, the launcher's tokens and handed-over connection (meant
// for this process alone) go, and whatever the application sets later,
// Qt's Wayland switches above all, reaches no child: not the command lines,
// not the terminal's shell.
TEST_F(ChildEnvironmentTest, ChildrenStartFromTheEnvironmentTheApplicationFound)
{
    struct Case {
        const char *entry;
        bool beforeCapture;
        bool reachesChildren;
    };
    const Case cases[] = {
        {"QUELVAR_TEST_USERS_OWN=yes", true, true},
        {"QT_WAYLAND_DISABLE_WINDOWDECORATION=1", true, true}, // the user's own choice
        {"XDG_ACTIVATION_TOKEN=launch-token", true, false},
        {"DESKTOP_STARTUP_ID=launch-id", true, false},
        {"WAYLAND_SOCKET=5", true, false},
        {"QT_WAYLAND_CLIENT_BUFFER_INTEGRATION=none", false, false},
    };
    auto put = [](const char *entry) {
        const QByteArray text(entry);
        const qsizetype equals = text.indexOf('=');
        qputenv(text.first(equals).constData(), text.sliced(equals + 1));
    };
    for (const Case &c : cases)
        if (c.beforeCapture)
            put(c.entry);
    ChildEnvironment::capture();
    for (const Case &c : cases)
        if (!c.beforeCapture)
            put(c.entry);

    const QStringList list = ChildEnvironment::list();
    const QStringList terminal = TerminalLaunch::make(QStringLiteral("/tmp")).environment;
    const QStringList asProcess = ChildEnvironment::processEnvironment().toStringList();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(has(list, c.entry), c.reachesChildren);
        EXPECT_EQ(has(asProcess, c.entry), c.reachesChildren);
        EXPECT_EQ(has(terminal, c.entry), c.reachesChildren) << "the terminal's shell";
    }
    EXPECT_TRUE(has(terminal, "TERM=xterm-256color"));
}
