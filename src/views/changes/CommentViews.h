#pragma once

#include "views/changes/DiffReview.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace quelvar {

class ReviewTextField;

// The form of the comment popup: the selected snippet, a field for the
// comment and "Add comment". Return saves, Shift+Return breaks the line.
class CommentComposer : public QWidget {
    Q_OBJECT
public:
    CommentComposer(const QString &snippet, std::function<void(const QString &)> onSave, QWidget *parent = nullptr);

    // Hands the trimmed draft to `onSave` when it is not empty; keeps the draft.
    void save();

    ReviewTextField *field() const { return m_field; }
    QPushButton *addButton() const { return m_add; }
    QString shownSnippet() const;

private:
    void updateEnabled();

    QLabel *m_snippet = nullptr;
    ReviewTextField *m_field = nullptr;
    QPushButton *m_add = nullptr;
    std::function<void(const QString &)> m_onSave;
};

// One queued comment below the diff text: its snippet and its text, and a
// remove button when `onDelete` is given.
class CommentBubble : public QWidget {
    Q_OBJECT
public:
    CommentBubble(const DiffComment &comment, std::function<void(const DiffComment &)> onDelete,
                  QWidget *parent = nullptr);

    const DiffComment &comment() const { return m_comment; }
    // The snippet as shown, each line end (CR-LF being one) turned into " ⏎ ".
    static QString snippetLine(const QString &snippet);
    QString shownSnippet() const;
    QString shownText() const;
    QAbstractButton *deleteButton() const { return m_delete; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int textWidth(int bubbleWidth) const;

    DiffComment m_comment;
    QLabel *m_snippet = nullptr;
    QLabel *m_text = nullptr;
    QAbstractButton *m_delete = nullptr;
};

// The "Comment" capsule shown next to a selection.
class CommentPill : public QAbstractButton {
    Q_OBJECT
public:
    explicit CommentPill(QWidget *parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quelvar
