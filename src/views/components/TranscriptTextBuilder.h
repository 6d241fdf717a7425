#pragma once

#include <QTextDocument>

#include <memory>

namespace quelvar {

class ChatSession;

// The whole conversation of a session as one rich text: title, header line,
// then every transcript entry with its label. Colours are those of the
// scheme in effect; recolor() brings a built text to another scheme.
class TranscriptTextBuilder {
public:
    static std::unique_ptr<QTextDocument> build(const ChatSession &session);
    // Re-resolves every colour of a built text for the scheme in effect.
    static void recolor(QTextDocument &document);

    // A command shows at most this many of its last output lines.
    static constexpr int outputLineLimit = 120;
};

} // namespace quelvar
