#pragma once

#include "core/TimelineEntries.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <memory>

class QVBoxLayout;

namespace quelvar {

class MarkdownText;
class ThemedLabel;

// Answers whether the transcript took a clicked link (a file of the
// session); false leaves the link to the prose views' ordinary handling.
using CodeReferenceHandler = std::function<bool(const QString &link)>;

// One reply of the agent: its Markdown, or "Thinking…" with a spinner while
// it is open and still empty.
class AssistantView : public QWidget {
    Q_OBJECT
public:
    AssistantView(std::shared_ptr<AssistantEntry> entry, CodeReferenceHandler onCodeReference,
                  QWidget *parent = nullptr);

    void setProseWidth(qreal width);
    AssistantEntry *entry() const { return m_entry.get(); }
    bool showsThinking() const;
    // The text shown as Markdown; empty while "Thinking…" shows.
    QString shownText() const;
    MarkdownText *markdown() const { return m_text; }

private:
    void update();

    std::shared_ptr<AssistantEntry> m_entry;
    QWidget *m_thinking;
    MarkdownText *m_text;
};

// Assistant messages inside a step list, one under the other, without the
// "Thinking…" line. Without a handler every link takes its ordinary course.
class NarrationRow : public QWidget {
    Q_OBJECT
public:
    NarrationRow(QList<std::shared_ptr<AssistantEntry>> entries, CodeReferenceHandler onCodeReference = {},
                 QWidget *parent = nullptr);

    void setProseWidth(qreal width);
    // The rows' Markdown views, in order; for tests.
    QList<MarkdownText *> texts() const { return m_texts; }

private:
    QList<MarkdownText *> m_texts;
};

} // namespace quelvar
