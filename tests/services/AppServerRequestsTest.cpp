/*
 * Checks how a method name with loosely typed JSON parameters becomes either an approval or a
 * question for the user. Tables of payloads go through AppServerRequest::read with one fixed key,
 * and the typed result is compared with the expected value, for recognised methods together with
 * the CodexEvent built from it. The AppServerReaders tests call the question reader and the shell
 * quoting directly, and let a real shell split the quoted line again.
 */
#include "services/agent/AppServerRequests.h"
#include "core/Uuid.h"
#include "support/Wait.h"

#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using Kind = ApprovalRequest::Kind;
using Option = AgentQuestion::Option;

// A malformed literal records a failure and yields an empty object. ASSERT_EQ can't be used here,
// because it needs a function that returns void.
QJsonObject object(const char *json)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return doc.object();
}

const QString kKey = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");

// Builds the expected value. Leaving out the reason means the reader must leave it unset too, so
// rows with a missing or non-text reason check that nothing is made up for it.
ApprovalRequest approval(Kind kind, const char *title, const char *detail, std::optional<QString> reason = {})
{
    return ApprovalRequest{kKey, kind, QString::fromUtf8(title), QString::fromUtf8(detail), std::move(reason)};
}

// The pair supplied when a question has no usable options. It carries no descriptions, unlike the
// pair expected for unrecognised methods below.
const std::vector<Option> kDefaultOptions{{"continue", "Continue", std::nullopt}, {"decline", "Cancel", std::nullopt}};

// A wrongly typed field counts as absent, and an element of the wrong type discards its whole
// list: ["ls",1] gives the placeholder "command". A change object with neither path nor file is
// merely skipped. In the bash row the third word holds spaces and quotes, so it is wrapped in
// single quotes and each inner quote is written as '\''.
TEST(AppServerRequest, ApprovalsOfTheThreeKinds)
{
    const struct {
        const char *method;
        const char *params;
        ApprovalRequest expected;
    } cases[] = {
        {"item/commandExecution/requestApproval", R"({"command":"ls -la","reason":"look around"})",
         approval(Kind::command, "Run command", "ls -la", QStringLiteral("look around"))},
        {"item/commandExecution/requestApproval", "{}", approval(Kind::command, "Run command", "command")},
        {"item/commandExecution/requestApproval", R"({"command":7,"reason":4})",
         approval(Kind::command, "Run command", "command")},
        // A command given as its words reads as the shell line that runs it.
        {"item/commandExecution/requestApproval", R"({"command":["bash","-lc","rm -rf 'build dir'"]})",
         approval(Kind::command, "Run command", R"(bash -lc 'rm -rf '\''build dir'\''')")},
        {"item/commandExecution/requestApproval", R"({"command":[]})", approval(Kind::command, "Run command", "command")},
        {"item/commandExecution/requestApproval", R"({"command":["ls",1]})",
         approval(Kind::command, "Run command", "command")},
        {"item/fileChange/requestApproval", R"({"changes":[{"path":"a.txt"},{"file":"b.txt"},{"kind":"add"}]})",
         approval(Kind::fileChange, "Apply file changes", "a.txt\nb.txt")},
        {"item/fileChange/requestApproval", R"({"reason":"tidy"})",
         approval(Kind::fileChange, "Apply file changes", "Apply the proposed edits to your repo.", QStringLiteral("tidy"))},
        {"item/fileChange/requestApproval", R"({"changes":[{"path":"a.txt"},"b.txt"]})",
         approval(Kind::fileChange, "Apply file changes", "Apply the proposed edits to your repo.")},
        {"item/permissions/requestApproval", R"({"reason":"needs network"})",
         approval(Kind::permission, "Grant permission", "needs network", QStringLiteral("needs network"))},
        {"item/permissions/requestApproval", R"({"reason":["x"]})",
         approval(Kind::permission, "Grant permission", "Codex is requesting elevated permission.")},
    };
    for (const auto &c : cases) {
        const AppServerRequest got = AppServerRequest::read(QString::fromUtf8(c.method), object(c.params), kKey);
        ASSERT_NE(got.approval(), nullptr) << c.method << " " << c.params;
        EXPECT_EQ(*got.approval(), c.expected) << c.method << " " << c.params;
        EXPECT_EQ(got.event(), CodexEvent::approvalRequest(c.expected));
    }
}

TEST(AppServerRequest, QuestionsOfTheThreeMethodsAndTheFallback)
{
    const QJsonObject params = object(R"({"questions":[{"question":"Proceed?","options":[{"label":"Yes","value":"y"},)"
                                      R"({"title":"No"}]}]})");
    // The second option has neither id nor value, so its id comes from its zero-based position,
    // option-1, and its label from title.
    const AgentQuestion proceed{kKey, "Proceed?", {{"y", "Yes", std::nullopt}, {"option-1", "No", std::nullopt}}, false};
    for (const char *method : {"requestUserInput", "item/userInput/request", "item/userInput/requestApproval"}) {
        const AppServerRequest got = AppServerRequest::read(QString::fromLatin1(method), params, kKey);
        ASSERT_NE(got.question(), nullptr) << method;
        EXPECT_EQ(*got.question(), proceed) << method;
        EXPECT_EQ(got.event(), CodexEvent::userInputRequest(proceed));
    }

    // Any other method: a question with Continue and Cancel, described.
    const std::vector<Option> described{{"continue", "Continue", QStringLiteral("Allow the agent to continue.")},
                                        {"decline", "Cancel", QStringLiteral("Decline this request.")}};
    // The text is the reason when that is a string and otherwise names the method; a question
    // parameter isn't used. The last row shows that method names are matched by case, since
    // requestuserinput lands here while requestUserInput above doesn't.
    const struct {
        const char *method;
        const char *params;
        AgentQuestion expected;
    } fallbacks[] = {
        {"item/tool/call", R"({"question":"ignored"})", {kKey, "The agent requested: item/tool/call", described, false}},
        {"execCommandApproval", R"({"reason":"Allow the tool?"})", {kKey, "Allow the tool?", described, false}},
        {"requestuserinput", R"({"reason":5})", {kKey, "The agent requested: requestuserinput", described, false}},
    };
    for (const auto &c : fallbacks) {
        const AppServerRequest got = AppServerRequest::read(QString::fromUtf8(c.method), object(c.params), kKey);
        ASSERT_NE(got.question(), nullptr) << c.method;
        EXPECT_EQ(*got.question(), c.expected) << c.method;
    }
}

TEST(AppServerReaders, QuestionReadsLooselyShapedPayloads)
{
    // An id falls back to value and then to a zero-based count, while the counted label is
    // one-based, so the empty first option becomes option-0 with "Option 1". A prompt wins over a
    // message, and multiSelect counts only as a real boolean: "yes" gives false.
    const struct {
        const char *params;
        AgentQuestion expected;
    } cases[] = {
        {"{}", {kKey, "Choose how the agent should continue.", kDefaultOptions, false}},
        {R"({"message":"From the message","multiSelect":true})", {kKey, "From the message", kDefaultOptions, true}},
        {R"({"prompt":"From the prompt","message":"m","multiSelect":"yes"})", {kKey, "From the prompt", kDefaultOptions, false}},
        // Options that are texts are no options.
        {R"({"question":"Q","options":["a","b"]})", {kKey, "Q", kDefaultOptions, false}},
        // Counted fallbacks for labels and ids; "value" serves both.
        {R"({"question":"Q","options":[{},{"value":"v"},{"id":"i","label":"L","title":"T","description":"d"},)"
         R"({"title":"T","description":3}]})",
         {kKey,
          "Q",
          {{"option-0", "Option 1", std::nullopt},
           {"v", "v", std::nullopt},
           {"i", "L", QStringLiteral("d")},
           {"option-3", "T", std::nullopt}},
          false}},
        // Only the first question is read; its missing parts come from the
        // request itself.
        {R"({"message":"outer","options":[{"id":"o"}],"questions":[{"multiSelect":true},{"question":"second"}]})",
         {kKey, "outer", {{"o", "Option 1", std::nullopt}}, true}},
        // A "questions" list that is empty or not all objects is ignored.
        {R"({"questions":[],"question":"top"})", {kKey, "top", kDefaultOptions, false}},
        {R"({"questions":[{"question":"x"},3],"prompt":"top"})", {kKey, "top", kDefaultOptions, false}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AppServerReaders::question(kKey, object(c.params)), c.expected) << c.params;
}

TEST(AppServerRequest, EachRequestGetsAFreshUpperCaseKey)
{
    const QString a = AppServerRequest::newKey();
    const QString b = AppServerRequest::newKey();
    EXPECT_NE(a, b);
    ASSERT_TRUE(parseUuid(a).has_value());
    EXPECT_EQ(a, a.toUpper());
}

TEST(AppServerReaders, ShellLineSplitsBackIntoTheSameWords)
{
    // The third command gathers what a shell would otherwise drop, split or expand: an empty word,
    // a quote, whitespace, a glob, separators, a home prefix and a substitution.
    const QList<QStringList> commands{
        {"ls", "-la", "src/"},
        {"bash", "-lc", "echo \"$HOME\" && rm -rf 'a b'"},
        {"printf", "", "it's", "tab\there", "line\nbreak", "ünï", "*.cpp", "a;b|c", "~user", "$(id)"},
    };
    EXPECT_EQ(AppServerReaders::shellLine(commands[0]), "ls -la src/");

    const QString sh = QStandardPaths::findExecutable(QStringLiteral("sh"));
    ASSERT_FALSE(sh.isEmpty());
    for (const QStringList &words : commands) {
        // The shell prints each word it was given on a line of its own,
        // NUL-terminated, so words holding line breaks survive.
        const QString line = AppServerReaders::shellLine(words);
        QProcess shell;
        // The line is pasted in as it is, so the shell splits it by its own rules, while the
        // quotes around $w keep each resulting word whole. Only %1 is a place marker for arg; the
        // %s is left for printf.
        shell.start(sh, {"-c", QStringLiteral("for w in %1; do printf '%s\\0' \"$w\"; done").arg(line)});
        ASSERT_TRUE(shell.waitForFinished(quelvar::test::waitCeilingMs)) << line.toStdString();
        QByteArray out = shell.readAllStandardOutput();
        ASSERT_TRUE(out.endsWith('\0')) << line.toStdString();
        // The last word ends in NUL as well, so without this chop the split would add an empty
        // word at the end. Empty words inside the list survive as two NULs in a row.
        out.chop(1);
        QStringList got;
        for (const QByteArray &word : out.split('\0'))
            got.append(QString::fromUtf8(word));
        EXPECT_EQ(got, words) << line.toStdString();
    }
}

} // namespace
