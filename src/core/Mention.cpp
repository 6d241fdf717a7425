/*
 * Finds the mention still being typed by looking back from the last "@"; the draft "hi @sr" gives
 * start 3, length 3 and query "sr".
 */
#include "core/Mention.h"

#include "protocol/Text.h"

namespace quelvar::MentionParser {

std::optional<Token> token(QStringView draft)
{
    const qsizetype at = draft.lastIndexOf(u'@');
    if (at < 0)
        return std::nullopt;
    if (at > 0 && !text::isWhiteSpace(draft[at - 1]))
        return std::nullopt;
    const QStringView query = draft.sliced(at + 1);
    if (text::containsWhiteSpace(query))
        return std::nullopt;
    return Token{at, draft.size() - at, query.toString()};
}

} // namespace quelvar::MentionParser
