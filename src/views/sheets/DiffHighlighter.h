#pragma once

#include <QSyntaxHighlighter>

namespace quelvar {

// Colours a unified diff line by line for the diff sheets, by the rule of
// DiffText::attributed: one colour role per line, resolved for the scheme in
// effect. A line holding a Unicode direction control (U+202A to U+202E,
// U+2066 to U+2069) also gets a warning tint behind it, since such a line can
// read differently from what it is; its text is left as it is.
class DiffHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    explicit DiffHighlighter(QTextDocument *document);

    // Whether `line` holds a direction control.
    static bool hasDirectionControl(QStringView line);

protected:
    void highlightBlock(const QString &text) override;
};

} // namespace quelvar
