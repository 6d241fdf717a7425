#pragma once

#include <QList>
#include <QPlainTextEdit>
#include <QTextLayout>

#include <vector>

namespace quelvar {

// A read-only, selectable, unwrapped plain-text view that colours each line
// the first time it comes into view, so a large text costs only the lines
// shown. A subclass gives a line's formats; a change of scheme lays them
// again, since colours are resolved for the scheme in effect.
class LazyColouredTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LazyColouredTextView(QWidget *parent = nullptr);

protected:
    // Forgets which lines are coloured, for a text of `lines` lines.
    void resetColours(int lines);
    // The formats of `block`, from its start; none leaves the line plain.
    virtual QList<QTextLayout::FormatRange> formatsFor(const QTextBlock &block) const = 0;
    // Colours the lines in view that are not coloured yet.
    void colourVisibleLines();

    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    std::vector<bool> m_coloured; // by block number
};

} // namespace quelvar
