#pragma once

#include <QString>

#include <algorithm>

namespace quelvar::test {

// The longest run of `laidOut` that holds neither white space nor a
// zero-width space: the most a line of it can cost to lay out.
inline qsizetype longestUnbrokenRun(const QString &laidOut)
{
    qsizetype run = 0;
    qsizetype longest = 0;
    for (const QChar ch : laidOut) {
        run = ch.isSpace() || ch == QChar(0x200B) ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace quelvar::test
