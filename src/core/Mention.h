#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace quelvar::MentionParser {

// The "@" mention being typed at the end of a draft. `start` and `length`
// are UTF-16 offsets into the draft, from the "@" to the end (the text a
// picked path replaces); `query` is the text after the "@".
struct Token {
    qsizetype start = 0;
    qsizetype length = 0;
    QString query;
    bool operator==(const Token &) const = default;
};

// Only the last "@" counts; it must start the draft or follow white space
// (so an e-mail address is no mention), and no white space may follow it.
std::optional<Token> token(QStringView draft);

} // namespace quelvar::MentionParser
