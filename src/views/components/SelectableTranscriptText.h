#pragma once

#include <QHash>
#include <QTextEdit>

#include <memory>

namespace quelvar {

// The whole-transcript text: read-only, selectable, as tall as its content
// (it never scrolls itself). After it is first shown it takes the focus on
// the next turn of the event loop, and selects everything when asked to.
class SelectableTranscriptText : public QTextEdit {
    Q_OBJECT
public:
    explicit SelectableTranscriptText(std::unique_ptr<QTextDocument> text, bool selectAllOnAppear = false,
                                      QWidget *parent = nullptr);

    // Replaces the text when its content differs (the selection is not
    // redone); an equal text changes nothing.
    void setText(std::unique_ptr<QTextDocument> text);

    // The laid-out height at `width`, cached per half pixel of width.
    int heightAt(qreal width) const;
    // How often the text was laid out to measure it.
    int measureCount() const { return m_measureCount; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    QMimeData *createMimeDataFromSelection() const override;

private:
    QTextDocument *m_text = nullptr; // a child of this view
    bool m_selectAllOnAppear;
    bool m_appeared = false;
    mutable QHash<int, int> m_heights;
    mutable int m_measureCount = 0;
};

} // namespace quelvar
