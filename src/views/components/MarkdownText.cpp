#include "views/components/MarkdownText.h"

#include "views/components/CodeBlock.h"
#include "views/components/ProseBuilder.h"
#include "views/components/ProseView.h"

#include <QEvent>
#include <QVBoxLayout>

namespace quelvar {

MarkdownText::MarkdownText(QWidget *parent) : QWidget(parent), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(7);
}

void MarkdownText::setText(const QString &text)
{
    if (text == m_text && !m_shown.isEmpty())
        return;
    m_text = text;
    rebuild();
}

void MarkdownText::setProseStyle(const ProseStyle &style)
{
    if (style == m_style)
        return;
    m_style = style;
    rebuild();
}

void MarkdownText::setFillsAvailableWidth(bool fills)
{
    if (fills == m_fills)
        return;
    m_fills = fills;
    rebuild();
}

void MarkdownText::setProseWidth(qreal width)
{
    if (width == m_proseWidth)
        return;
    m_proseWidth = width;
    rebuild();
}

QList<MarkdownText::Segment> MarkdownText::segments(const QString &text, const ProseStyle &style)
{
    QList<Segment> out;
    QList<MarkdownBlock> run;
    auto closeRun = [&] {
        if (run.isEmpty())
            return;
        out.append({QStringLiteral("prose-%1").arg(out.size()), ProseBuilder::attributed(run, style), std::nullopt});
        run.clear();
    };
    for (MarkdownBlock &block : MarkdownParser::blocks(text)) {
        if (block.kind != MarkdownBlock::Kind::code) {
            run.append(std::move(block));
            continue;
        }
        closeRun();
        out.append({QStringLiteral("code-%1").arg(out.size()), nullptr, std::move(block)});
    }
    closeRun();
    return out;
}

QStringList MarkdownText::segmentIds() const
{
    QStringList ids;
    for (const Shown &shown : m_shown)
        ids.append(shown.id);
    return ids;
}

QWidget *MarkdownText::segmentWidget(const QString &id) const
{
    for (const Shown &shown : m_shown) {
        if (shown.id == id)
            return shown.widget;
    }
    return nullptr;
}

QWidget *MarkdownText::makeWidget(const Segment &segment)
{
    if (segment.code)
        return new CodeBlock(segment.code->content, segment.code->language, this);
    auto *view = new ProseView(this);
    view->onLink = [this](const QString &link) { return onCodeReference && onCodeReference(link); };
    return view;
}

void MarkdownText::configure(QWidget *widget, const Segment &segment)
{
    if (auto *view = qobject_cast<ProseView *>(widget)) {
        view->setIdealWidth(m_fills ? std::optional<qreal>(m_proseWidth) : std::nullopt);
        view->setMaximumProseWidth(m_proseWidth);
        view->setDocument(segment.prose);
    }
}

void MarkdownText::rebuild()
{
    const QList<Segment> wanted = segments(m_text, m_style);
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const Segment &segment = wanted[i];
        QWidget *widget = i < m_shown.size() && m_shown[i].id == segment.id ? m_shown[i].widget : nullptr;
        // A code block shows fixed code: other code needs a new block.
        if (widget && segment.code && m_shown[i].code != segment.code)
            widget = nullptr;
        if (!widget) {
            widget = makeWidget(segment);
            if (i < m_shown.size()) {
                delete m_shown[i].widget;
                m_shown[i] = {segment.id, widget, segment.code};
            } else {
                m_shown.append({segment.id, widget, segment.code});
            }
            m_layout->insertWidget(int(i), widget, 0, segment.code ? Qt::Alignment() : Qt::AlignLeft);
        }
        configure(widget, segment);
    }
    while (m_shown.size() > wanted.size())
        delete m_shown.takeLast().widget;
}

void MarkdownText::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Rendered prose carries the colours of the scheme it was built for.
    if (event->type() == QEvent::PaletteChange)
        rebuild();
}

} // namespace quelvar
