/*
 * Turns queued comments and an optional overall note into one Markdown-like text, with a heading
 * per file and a block per comment beneath it.
 */
#include "views/changes/ReviewPrompt.h"

#include <QList>

#include <algorithm>

namespace quelvar::ReviewPrompt {

QString build(const std::vector<DiffComment> &comments, const QString &overallNote)
{
    QString prompt = QStringLiteral("Please address this review feedback on your current working-tree changes:\n");
    const QString note = overallNote.trimmed();
    if (!note.isEmpty())
        prompt += QStringLiteral("\nOverall: ") + note + QLatin1Char('\n');

    // Collects each path once, so two comments on one file share a heading.
    std::vector<QString> paths;
    for (const DiffComment &comment : comments)
        if (std::find(paths.begin(), paths.end(), comment.filePath) == paths.end())
            paths.push_back(comment.filePath);
    // Paths compare by code point; UTF-16 order differs only for characters
    // above U+FFFF against U+E000..U+FFFF, so compare by UCS-4.
    std::sort(paths.begin(), paths.end(),
              [](const QString &a, const QString &b) { return a.toUcs4() < b.toUcs4(); });

    for (const QString &path : paths) {
        prompt += QStringLiteral("\n### ") + path + QLatin1Char('\n');
        // Rescanning the whole list for each path keeps a file's comments in their queued order,
        // even when other files' comments lie between them.
        for (const DiffComment &c : comments) {
            if (c.filePath != path)
                continue;
            prompt += QStringLiteral("\nHunk: `") + c.hunkHeader + QStringLiteral("`\n");
            // An inline code span suits one line only, so a selection with a line break gets a
            // fenced block.
            if (c.snippet.contains(QLatin1Char('\n')))
                prompt += QStringLiteral("Selected:\n```\n") + c.snippet + QStringLiteral("\n```\n");
            else
                prompt += QStringLiteral("Selected: `") + c.snippet + QStringLiteral("`\n");
            // Context equal to the selection would only repeat it, so it is left out, as is empty
            // context.
            if (c.context != c.snippet && !c.context.isEmpty())
                prompt += QStringLiteral("Within:\n```\n") + c.context + QStringLiteral("\n```\n");
            prompt += QStringLiteral("Comment: ") + c.text + QLatin1Char('\n');
        }
    }
    return prompt;
}

} // namespace quelvar::ReviewPrompt
