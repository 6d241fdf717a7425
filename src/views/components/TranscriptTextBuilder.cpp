/*
 * Turns a chat session into a QTextDocument through a small writer that appends one styled piece
 * after another. The type of each timeline entry decides its label, font and colour role. Each run
 * of text also carries its role as a custom format property, so a later recolouring needs only the
 * document, not the session. The walk over the entries keeps their order, and a long command
 * output is cut to its last lines.
 */
#include "views/components/TranscriptTextBuilder.h"

#include "core/ShortModelName.h"
#include "state/ChatSession.h"
#include "state/SubagentRun.h"
#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/components/RichText.h"

#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>

namespace quelvar {

namespace {

// The colour role of a run, kept in its format so a scheme change can
// re-resolve it.
constexpr int kRoleProperty = QTextFormat::UserProperty + 1;

// The look of one piece and the space around it. The writer's helpers fill the fields by position,
// so their order matters; only labels set a space before.
struct PieceStyle {
    QFont font;
    ColorRole role;
    qreal spacingAfter;
    qreal spacingBefore = 0;
};

// Writes at a cursor that stays at the end of the document, so pieces land in the order of the
// calls.
class Writer {
public:
    explicit Writer(QTextDocument &document) : m_cursor(&document) {}

    void piece(const QString &text, const PieceStyle &style)
    {
        QTextBlockFormat block;
        // Adds 3 pixels between the lines of a block.
        block.setLineHeight(3, QTextBlockFormat::LineDistanceHeight);
        block.setBottomMargin(style.spacingAfter);
        block.setTopMargin(style.spacingBefore);
        QTextCharFormat chars;
        chars.setFont(style.font, QTextCharFormat::FontPropertiesAll);
        chars.setForeground(Theme::color(style.role));
        chars.setProperty(kRoleProperty, int(style.role));
        // The cursor stands in an empty last block here, either the document's first or the one
        // opened by the previous piece's closing line feed. That block starts with the previous
        // piece's formats, so both are replaced before text goes in.
        m_cursor.setBlockFormat(block);
        m_cursor.setBlockCharFormat(chars);
        // Lines inside one piece break without ending its paragraph, so the
        // piece's spacing falls after the piece, not after each line.
        QString lines = text;
        lines.replace(u'\n', QChar::LineSeparator);
        RichText::insertBreakingLongRuns(m_cursor, lines, chars);
        // Ends this block and opens the next, so a finished document ends in an empty block.
        m_cursor.insertText(QStringLiteral("\n"), chars);
    }

    void title(const QString &text) { piece(text, {Fonts::system(16, QFont::Bold), ColorRole::textPrimary, 2}); }
    void header(const QString &text) { piece(text, {Fonts::system(11), ColorRole::textTertiary, 10}); }
    void label(const QString &text)
    {
        piece(text, {Fonts::system(11, QFont::DemiBold), ColorRole::textTertiary, 3, 16});
    }
    void body(const QString &text, qreal size, ColorRole role) { piece(text, {Fonts::system(size), role, 6}); }
    void mono(const QString &text, qreal size, ColorRole role) { piece(text, {Fonts::monospaced(size), role, 6}); }

private:
    QTextCursor m_cursor;
};

// Writes a command's output, or only its last lines under a note of how many were left out. Lines
// are counted as line feeds plus one, so a final line feed counts as one more, empty line. With a
// limit of 120, an output of 125 lines omits 5 and starts right after the fifth line feed.
void writeOutput(Writer &out, const QString &output)
{
    if (output.isEmpty())
        return;
    const qsizetype lines = output.count(u'\n') + 1;
    qsizetype from = 0;
    if (lines > TranscriptTextBuilder::outputLineLimit) {
        // This is always less than or equal to the number of line feeds, so each search below
        // finds one and the start stays within the text.
        const qsizetype omitted = lines - TranscriptTextBuilder::outputLineLimit;
        out.mono(QStringLiteral("\u2026 %1 earlier output lines omitted").arg(omitted), 10.5, ColorRole::textTertiary);
        // Start after the omitted lines' line feeds.
        for (qsizetype skipped = 0; skipped < omitted; ++skipped)
            from = output.indexOf(u'\n', from) + 1;
    }
    out.mono(output.sliced(from), 11.5, ColorRole::textSecondary);
}

// Writes one entry by the first type that matches; an entry of a type without a branch writes
// nothing. Assistant and reasoning entries without text are skipped before their label, so no
// label stands alone for them.
void writeEntry(Writer &out, const TimelineEntry &entry)
{
    if (const auto *user = entry.as<UserEntry>()) {
        out.label(QStringLiteral("You"));
        out.body(user->text(), 13, ColorRole::textPrimary);
    } else if (const auto *assistant = entry.as<AssistantEntry>()) {
        if (assistant->text().isEmpty())
            return;
        out.label(QStringLiteral("Assistant"));
        out.body(assistant->text(), 13, ColorRole::textPrimary);
    } else if (const auto *reasoning = entry.as<ReasoningEntry>()) {
        if (reasoning->text().isEmpty())
            return;
        out.label(QStringLiteral("Reasoning"));
        out.body(reasoning->text(), 12, ColorRole::textSecondary);
    } else if (const auto *command = entry.as<CommandEntry>()) {
        out.mono(QStringLiteral("$ ") + command->command(), 11.5, ColorRole::textPrimary);
        writeOutput(out, command->output());
    } else if (const auto *fileChange = entry.as<FileChangeEntry>()) {
        QStringList paths;
        for (const FileChange &change : fileChange->changes())
            paths.append(change.path);
        out.label(QStringLiteral("Edited"));
        out.mono(paths.join(u'\n'), 11.5, ColorRole::textSecondary);
    } else if (const auto *note = entry.as<NoteEntry>()) {
        out.body(note->text(), 12, ColorRole::textTertiary);
    } else if (const auto *error = entry.as<ErrorEntry>()) {
        out.label(QStringLiteral("Error"));
        out.body(error->message(), 12, ColorRole::danger);
    } else if (const auto *approval = entry.as<ApprovalEntry>()) {
        out.label(QStringLiteral("Approval"));
        // Both parts go into one piece, so they share a paragraph and the spacing falls after the
        // detail.
        out.body(approval->title() + u'\n' + approval->detail(), 12, ColorRole::textSecondary);
    } else if (const auto *subagent = entry.as<SubagentEntry>()) {
        const SubagentRun &run = *subagent->run();
        out.label(QStringLiteral("Subagent \u00B7 ") + run.profileName());
        out.body(run.task() + u'\n' + run.result(), 12, ColorRole::textSecondary);
    }
}

} // namespace

std::unique_ptr<QTextDocument> TranscriptTextBuilder::build(const ChatSession &session)
{
    auto document = std::make_unique<QTextDocument>();
    // Otherwise the document would record every insertion for undo.
    document->setUndoRedoEnabled(false);
    document->setDocumentMargin(0);
    {
        Writer out(*document);
        out.title(session.title());
        out.header(session.repo().name + QStringLiteral(" \u00B7 ") + shortModelName(session.modelID()));
        for (const TimelineEntry &entry : session.entries())
            writeEntry(out, entry);
    }
    return document;
}

// Goes through each block's fragments, which are runs of text in one character format, and merges
// only a new foreground into them. Font and stored role stay as they are, so the same document can
// be recoloured any number of times.
void TranscriptTextBuilder::recolor(QTextDocument &document)
{
    QTextCursor cursor(&document);
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QVariant role = fragment.charFormat().property(kRoleProperty);
            // A run without a stored role keeps its colour.
            if (!role.isValid())
                continue;
            QTextCharFormat format;
            format.setForeground(Theme::color(ColorRole(role.toInt())));
            // The first call moves both ends of the cursor to the fragment's start, the second
            // only its position, which selects the fragment.
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(format);
        }
    }
}

} // namespace quelvar
