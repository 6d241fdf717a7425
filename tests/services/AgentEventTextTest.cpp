#include "core/CodexEvent.h"
#include "services/agent/CodexEventParser.h"
#include "services/agent/JsonRpc.h"

#include <gtest/gtest.h>

using namespace quelvar;

// Both engines' lines: whatever the agent spells in its JSON, the text that
// reaches the session is valid Unicode.
TEST(AgentEventText, UnpairedSurrogatesBecomeReplacementCharacters)
{
    const QString replacement(QChar(0xFFFD));

    const JsonRpcIncoming incoming =
        JsonRpcIncoming::parse(R"({"method":"item/agentMessage/delta","params":{"itemId":"m","delta":"a\ud800b"}})");
    EXPECT_EQ(incoming.kind, JsonRpcIncoming::Kind::notification);
    EXPECT_EQ(incoming.params.value("delta").toString(), "a" + replacement + "b");
    const JsonRpcIncoming reply = JsonRpcIncoming::parse(R"({"id":3,"error":{"message":"\udc00 failed"}})");
    EXPECT_EQ(reply.reply.errorMessage, replacement + " failed");

    EXPECT_EQ(CodexEventParser::parse(QStringLiteral(R"({"type":"error","message":"x\udfffy"})")),
              QList<CodexEvent>{CodexEvent::error("x" + replacement + "y")});
}
