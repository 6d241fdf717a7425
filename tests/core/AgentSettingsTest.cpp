/*
 * Pins the text forms of the settings enums and the equality rules of small records. The raw
 * strings are listed in order, then read back both bare and as JSON. The later tests tie trust
 * profiles to approval policies, compare records that look alike but differ, and shorten model
 * names for display.
 */
#include "core/AgentSettings.h"
#include "core/FileChange.h"
#include "core/Json.h"
#include "core/KeyStatus.h"
#include "core/QueuedMessage.h"
#include "core/ShortModelName.h"
#include "core/TokenUsage.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace quelvar;

TEST(AgentSettings, RawStringsInDeclarationOrder)
{
    // One generic body serves all the enums. It keeps the order of allCases, so a case that is
    // added, renamed or moved makes its list below fail.
    auto raws = [](auto cases) {
        QStringList out;
        for (auto c : cases)
            out << rawValue(c);
        return out;
    };
    EXPECT_EQ(raws(allCases<SandboxMode>()), QStringList({"read-only", "workspace-write", "danger-full-access"}));
    EXPECT_EQ(raws(allCases<ApprovalPolicy>()), QStringList({"untrusted", "on-request", "on-failure", "never"}));
    // The spelling follows no single rule: these enums use camel case where the ones above use
    // hyphens. A raw string therefore can't be worked out from the name of its case.
    EXPECT_EQ(raws(allCases<WireAPI>()), QStringList({"providerDefault", "responses", "chat"}));
    EXPECT_EQ(raws(allCases<EngineKind>()), QStringList({"appServer", "exec"}));
    EXPECT_EQ(raws(allCases<ReasoningEffort>()), QStringList({"low", "medium", "high", "xhigh"}));
    EXPECT_EQ(raws(allCases<CompactionTrigger>()), QStringList({"manual", "automatic"}));
    EXPECT_EQ(raws(allCases<TrustProfile>()), QStringList({"safe", "balanced", "trustedProject"}));
    EXPECT_EQ(raws(allCases<ApprovalDecision>()),
              QStringList({"accept", "acceptForSession", "decline", "cancel"}));
}

TEST(AgentSettings, ParsingIsExactAndCaseSensitive)
{
    EXPECT_EQ(fromRawValue<SandboxMode>(u"read-only"), SandboxMode::readOnly);
    EXPECT_EQ(fromRawValue<WireAPI>(u"providerDefault"), WireAPI::providerDefault);
    EXPECT_EQ(fromRawValue<ApprovalPolicy>(u"on-failure"), ApprovalPolicy::onFailure);
    // Each entry is one small step from "read-only": capitals, a space at either end, or the C++
    // name of the case. None may be trimmed or folded into a match.
    for (const char16_t *bad : {u"Read-Only", u"READ-ONLY", u" read-only", u"read-only ", u"readOnly"})
        EXPECT_EQ(fromRawValue<SandboxMode>(QStringView(bad)), std::nullopt) << QString::fromUtf16(bad).toStdString();
    EXPECT_EQ(fromRawValue<WireAPI>(u"provider-default"), std::nullopt);
    EXPECT_EQ(fromRawValue<ReasoningEffort>(u"max"), std::nullopt);
    EXPECT_EQ(fromRawValue<ApprovalDecision>(u"approve"), std::nullopt);

    EXPECT_EQ(decodeJsonBytes<SandboxMode>("\"danger-full-access\""), SandboxMode::dangerFullAccess);
    EXPECT_EQ(decodeJsonBytes<SandboxMode>("\"full-access\""), std::nullopt);
    // A number is not taken as the position of a case; only a string with an exact raw value
    // decodes.
    EXPECT_EQ(decodeJsonBytes<SandboxMode>("1"), std::nullopt);
    EXPECT_EQ(encodeJsonBytes(std::vector<SandboxMode>{SandboxMode::workspaceWrite}),
              QByteArray(R"(["workspace-write"])"));

    // QSet needs a hash that agrees with equality. Both sets name one case twice, so three entries
    // leave two.
    const QSet<SandboxMode> modes{SandboxMode::readOnly, SandboxMode::readOnly, SandboxMode::dangerFullAccess};
    EXPECT_EQ(modes.size(), 2);
    const QSet<SessionStatus> statuses{SessionStatus::idle, SessionStatus::failed, SessionStatus::idle};
    EXPECT_EQ(statuses.size(), 2);
}

TEST(TrustProfile, StandsForAnApprovalPolicy)
{
    EXPECT_EQ(approvalPolicyFor(TrustProfile::safe), ApprovalPolicy::untrusted);
    EXPECT_EQ(approvalPolicyFor(TrustProfile::balanced), ApprovalPolicy::onRequest);
    EXPECT_EQ(approvalPolicyFor(TrustProfile::trustedProject), ApprovalPolicy::never);
    // Four policies map onto three profiles, so this direction can't be an exact inverse:
    // on-request and on-failure both give balanced.
    const std::pair<const char16_t *, TrustProfile> derived[] = {
        {u"untrusted", TrustProfile::safe},
        {u"on-request", TrustProfile::balanced},
        {u"on-failure", TrustProfile::balanced},
        {u"never", TrustProfile::trustedProject},
    };
    // Starting from raw strings checks parsing and mapping together. Each string must name a
    // policy, because the optional is dereferenced unchecked.
    for (const auto &[raw, profile] : derived)
        EXPECT_EQ(trustProfileFor(*fromRawValue<ApprovalPolicy>(QStringView(raw))), profile);
    // Setting the profile derived from "on-failure" gives "on-request".
    EXPECT_EQ(rawValue(approvalPolicyFor(trustProfileFor(ApprovalPolicy::onFailure))), QStringLiteral("on-request"));
}

TEST(SupportRecords, EqualityAndIdentity)
{
    EXPECT_EQ(TokenUsage{}, TokenUsage{});
    // A count of zero differs from the default, so a reported zero can be told apart from a record
    // nobody filled in.
    TokenUsage zeroInput;
    zeroInput.inputTokens = 0;
    EXPECT_NE(zeroInput, TokenUsage{});
    TokenUsage copy = zeroInput;
    EXPECT_EQ(copy, zeroInput);
    EXPECT_EQ(qHash(copy), qHash(zeroInput));

    const QList<QUrl> files{QUrl::fromLocalFile("/tmp/a.png")};
    // The same text and files still make two messages, since each construction gets its own id.
    const QueuedMessage a(QStringLiteral("hi"), files);
    const QueuedMessage b(QStringLiteral("hi"), files);
    EXPECT_NE(a, b);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a, a);

    const FileChange added{"src/a.cpp", "add"};
    const FileChange deleted{"src/a.cpp", "delete"};
    // The id follows the path and not the kind, so two changes to one file share it. Code that
    // must tell an add from a delete has to compare whole values.
    EXPECT_EQ(added.id(), deleted.id());
    EXPECT_NE(added, deleted);
    EXPECT_EQ(decodeJsonBytes<FileChange>(*encodeJsonBytes(added)), added);
    // Extra keys are skipped, but path and kind are both required. A missing kind, or a number in
    // its place, gives no value instead of a default.
    EXPECT_EQ(decodeJsonBytes<FileChange>(R"({"path":"a","kind":"add","x":1})"), (FileChange{"a", "add"}));
    EXPECT_EQ(decodeJsonBytes<FileChange>(R"({"path":"a"})"), std::nullopt);
    EXPECT_EQ(decodeJsonBytes<FileChange>(R"({"path":"a","kind":3})"), std::nullopt);

    EXPECT_EQ(KeyStatus::unknown("No response"), KeyStatus::unknown("No response"));
    // The message is part of the value, so two unknown states with different messages are unequal.
    EXPECT_NE(KeyStatus::unknown("No response"), KeyStatus::unknown("Timed out"));
    for (const auto &other : {KeyStatus::unchecked(), KeyStatus::checking(), KeyStatus::valid(), KeyStatus::invalid()})
        EXPECT_NE(KeyStatus::unknown("No response"), other);
    EXPECT_EQ(KeyStatus(), KeyStatus::unchecked());
}

TEST(ShortModelName, LastNonEmptyPiece)
{
    // Repeated and trailing slashes leave empty pieces, which are passed over: "a//b//" splits
    // into "a", "", "b", "", "", and "b" is the last with any text. Only an empty input gives
    // "Select model"; slashes alone give an empty string.
    const std::pair<const char *, const char *> cases[] = {
        {"", "Select model"},
        {"openai/gpt-5.3-codex", "gpt-5.3-codex"},
        {"openai/gpt-5.3-codex/", "gpt-5.3-codex"},
        {"a//b//", "b"},
        {"///", ""},
        {"/", ""},
        {"gpt-5.1-codex-mini", "gpt-5.1-codex-mini"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(shortModelName(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}
