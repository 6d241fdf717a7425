/*
 * Shows Markdown as a column of widgets and keeps them in step with the text. Changes of text,
 * style, width and palette all end in rebuild, which splits the text into pieces, matches them
 * with the shown ones by position and id, and keeps, replaces, appends or deletes widgets. Prose
 * pieces then go through render, which does as little as the change allows. It edits in place only
 * a document built for that one piece.
 */
#include "views/components/MarkdownText.h"

#include "theme/Theme.h"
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

QList<MarkdownText::Piece> MarkdownText::pieces(QStringView text)
{
    QList<Piece> out;
    QList<MarkdownBlock> run;
    auto closeRun = [&] {
        if (run.isEmpty())
            return;
        // The number counts pieces of both kinds, so prose, code, prose gives prose-0, code-1,
        // prose-2.
        out.append({QStringLiteral("prose-%1").arg(out.size()), std::move(run), std::nullopt});
        // A moved-from list has no promised content, so it is emptied for the next run.
        run.clear();
    };
    for (MarkdownBlock &block : MarkdownParser::blocks(text)) {
        if (block.kind != MarkdownBlock::Kind::code) {
            run.append(std::move(block));
            continue;
        }
        closeRun();
        out.append({QStringLiteral("code-%1").arg(out.size()), {}, std::move(block)});
    }
    closeRun();
    return out;
}

QList<MarkdownText::Segment> MarkdownText::segments(const QString &text, const ProseStyle &style)
{
    QList<Segment> out;
    for (Piece &piece : pieces(text)) {
        if (piece.code)
            out.append({piece.id, nullptr, std::move(piece.code)});
        else
            out.append({piece.id, ProseBuilder::attributed(piece.prose, style), std::nullopt});
    }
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

QWidget *MarkdownText::makeWidget(const Piece &piece)
{
    if (piece.code)
        return new CodeBlock(piece.code->content, piece.code->language, this);
    auto *view = new ProseView(this);
    // The handler is read at the click, so it may be set after the view is made; while unset, the
    // link counts as unhandled.
    view->onLink = [this](const QString &link) { return onCodeReference && onCodeReference(link); };
    return view;
}

void MarkdownText::configure(QWidget *widget)
{
    if (auto *view = qobject_cast<ProseView *>(widget)) {
        view->setIdealWidth(m_fills ? std::optional<qreal>(m_proseWidth) : std::nullopt);
        view->setMaximumProseWidth(m_proseWidth);
    }
}

void MarkdownText::render(Shown &shown, const Piece &piece)
{
    // Holds because rebuild calls this for prose pieces alone, and makeWidget gives those a
    // ProseView.
    auto *view = static_cast<ProseView *>(shown.widget);
    const ColorScheme scheme = Theme::scheme();
    const bool sameLook = shown.style == m_style && shown.scheme == scheme;
    if (sameLook && shown.prose == piece.prose && view->document())
        return;
    // The block list stays empty until a first rendering is recorded below, which tells a new
    // piece from a changed one.
    const bool wasShown = !shown.prose.isEmpty();
    // Editing in place needs the old style and scheme, since blocks before the change keep their
    // formatting.
    if (sameLook && shown.own) {
        // Only the blocks from the first that differs are rendered again.
        qsizetype from = 0;
        const qsizetype common = std::min(shown.prose.size(), piece.prose.size());
        // When blocks A B C become A B D E, this stops at 2, and A and B are left as they are.
        while (from < common && shown.prose[from] == piece.prose[from])
            ++from;
        from = ProseBuilder::renderFrom(*shown.own, shown.starts, piece.prose, from, m_style);
        // Past the last recorded start there is no position to give, so the text's end is passed.
        view->documentEdited(from < shown.starts.size() ? shown.starts[from] : view->textLength());
    } else if (sameLook && wasShown) {
        // The text of a shown piece changed: it streams, so it gets a
        // document of its own.
        shown.starts.clear();
        shown.own = ProseBuilder::build(piece.prose, m_style, &shown.starts);
        view->setDocument(shown.own);
    } else {
        // A new look also drops the piece's own document; the next change of its text builds one
        // again.
        shown.own.reset();
        shown.starts.clear();
        view->setDocument(ProseBuilder::attributed(piece.prose, m_style));
    }
    // Recorded last, as the comparisons above need the values of the previous rendering.
    shown.prose = piece.prose;
    shown.style = m_style;
    shown.scheme = scheme;
}

void MarkdownText::rebuild()
{
    const QList<Piece> wanted = pieces(m_text);
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const Piece &piece = wanted[i];
        // An id holds both kind and position, so a match means the widget here is of the right
        // type for the piece.
        QWidget *widget = i < m_shown.size() && m_shown[i].id == piece.id ? m_shown[i].widget : nullptr;
        // A code block shows fixed code: other code needs a new block.
        if (widget && piece.code && m_shown[i].code != piece.code)
            widget = nullptr;
        if (!widget) {
            widget = makeWidget(piece);
            Shown fresh{piece.id, widget, piece.code, {}, m_style, Theme::scheme(), nullptr, {}};
            if (i < m_shown.size()) {
                // Deleting a widget also takes it out of the layout, so inserting its successor at
                // i keeps the layout in the order of m_shown.
                delete m_shown[i].widget;
                m_shown[i] = std::move(fresh);
            } else {
                m_shown.append(std::move(fresh));
            }
            m_layout->insertWidget(int(i), widget, 0, piece.code ? Qt::Alignment() : Qt::AlignLeft);
            // A piece new to a shown text shows now, so the next layout
            // counts it.
            if (isVisible()) {
                widget->resize(width(), widget->height());
                widget->show();
            }
        }
        configure(widget);
        if (!piece.code)
            render(m_shown[i], piece);
    }
    // A text with fewer pieces than before leaves widgets over at the end.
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
