/*
 * Derives a session's inbox state, searches its transcript, and renders that transcript as
 * Markdown or plain text. Changes to the session's flags and entries lead to a queued check that
 * works out the state afresh and signals when it differs from the last one seen. A search walks
 * the entries in order, finds a match as an offset into an entry's searchable text and cuts a
 * snippet from that same text, so the code that finds and the code that builds must join an
 * entry's parts alike. The last function extracts a readable message from an agent's JSON error.
 */
#include "state/ChatSession.h"

#include "core/ShortModelName.h"
#include "protocol/Text.h"
#include "state/SubagentRun.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace quelvar {

namespace {

// User-perceived characters a snippet shows on each side of the match.
constexpr int snippetContext = 40;
// UTF-16 units looked at on each side of a match before the whole text is:
// enough for 40 characters of any ordinary text.
constexpr qsizetype snippetWindow = 1024;

QString joinedPaths(const QList<FileChange> &changes, const QString &separator)
{
    QStringList paths;
    paths.reserve(changes.size());
    for (const FileChange &change : changes)
        paths.append(change.path);
    return paths.join(separator);
}

// Both offsets count UTF-16 units from the start of the whole text, not of the window, so the
// caller can cut with them directly.
struct SnippetBounds {
    qsizetype start = 0;
    qsizetype end = 0;
    bool complete = true; // false when the window ran out of characters
};

// The bounds 40 characters around [matchStart, matchEnd) within
// text[windowStart, windowEnd), the match widened to whole characters.
SnippetBounds snippetBounds(const QString &text, qsizetype windowStart, qsizetype windowEnd, qsizetype matchStart,
                            qsizetype matchEnd)
{
    // The match must lie inside the window and the window inside the text. Boundaries are relative
    // to the window, so the match is shifted to the same origin here and the results are shifted
    // back below.
    const QStringView window = QStringView(text).sliced(windowStart, windowEnd - windowStart);
    const std::vector<int> boundaries = text::graphemeBoundaries(window);
    const qsizetype localStart = matchStart - windowStart;
    const qsizetype localEnd = matchEnd - windowStart;

    // The last boundary at or before the match's start and the first at or
    // after its end.
    auto first = std::upper_bound(boundaries.begin(), boundaries.end(), localStart);
    const qsizetype firstIndex = std::distance(boundaries.begin(), first) - 1;
    auto last = std::lower_bound(boundaries.begin(), boundaries.end(), localEnd);
    const qsizetype lastIndex = std::distance(boundaries.begin(), last);

    const qsizetype count = static_cast<qsizetype>(boundaries.size());
    // One index step is one whole character. With one-unit characters and a local match from 100
    // to 105, the indexes become 60 and 145; in a window of 120 units the second is held at 120,
    // the last boundary.
    const qsizetype startIndex = std::max<qsizetype>(0, firstIndex - snippetContext);
    const qsizetype endIndex = std::min<qsizetype>(count - 1, lastIndex + snippetContext);

    SnippetBounds bounds;
    bounds.start = windowStart + boundaries[static_cast<size_t>(startIndex)];
    bounds.end = windowStart + boundaries[static_cast<size_t>(endIndex)];
    // A side is complete when its index stopped short of the window's edge, or when that edge is
    // the text's own. An edge inside the text may split a character, so a bound landing on it is
    // not accepted, even if exactly 40 characters fitted.
    bounds.complete = (startIndex > 0 || windowStart == 0) && (endIndex < count - 1 || windowEnd == text.size());
    return bounds;
}

// True when `s` holds something besides white space and line breaks.
bool hasVisibleText(QStringView s)
{
    return std::any_of(s.begin(), s.end(), [](QChar c) { return !text::isWhiteSpace(c); });
}

// Where `needle` first occurs, ignoring case, in `head` + " " + `tail`,
// without building that text: a command's output can be long, and a search
// runs over every session at each keystroke.
qsizetype findInJoined(const QString &head, const QString &tail, const QString &needle)
{
    // Head, joint and tail are tried in this order, so the result is the earliest occurrence.
    qsizetype at = head.indexOf(needle, 0, Qt::CaseInsensitive);
    if (at >= 0)
        return at;
    // A match across the joint holds the space, so it lies within
    // needle.size() - 1 characters of either side.
    const qsizetype reach = needle.size() - 1;
    if (reach > 0) {
        // With head "ls -la", tail "total 8" and needle "la total", reach is 7 and the joint is
        // "ls -la total 8". The match at 4 maps back to 6 - 6 + 4 = 4; the min() covers a head
        // shorter than reach, which right() returns whole.
        const QString joint = head.right(reach) + QLatin1Char(' ') + tail.left(reach);
        at = joint.indexOf(needle, 0, Qt::CaseInsensitive);
        if (at >= 0)
            return head.size() - std::min(reach, head.size()) + at;
    }
    at = tail.indexOf(needle, 0, Qt::CaseInsensitive);
    return at >= 0 ? head.size() + 1 + at : -1;
}

} // namespace

// ---- inbox

SessionInboxState ChatSession::inboxState() const
{
    // Only gathers facts; deriveInboxState() makes the decision. For an archived or failed session
    // the two transcript facts keep their defaults.
    SessionInboxFacts facts;
    facts.archived = m_archivedAt.has_value();
    facts.failed = m_status == SessionStatus::failed;
    facts.questionPending = !m_pendingQuestions.isEmpty();
    facts.running = m_status == SessionStatus::running;
    facts.reviewState = m_workState.reviewState;
    facts.manuallyDone = m_manuallyDone;
    facts.sessionChangeCount = m_workState.sessionChangeCount;
    facts.hasBaseline = m_workState.baselineSHA.has_value();
    facts.keptInInbox = m_keptInInbox;
    // The sidebar asks this of every session on every redraw: the
    // transcript is read only when the first two rules leave the answer
    // open, and only until both of its facts are known.
    if (!facts.archived && !facts.failed) {
        for (const TimelineEntry &entry : m_entries) {
            if (const ApprovalEntry *approval = entry.as<ApprovalEntry>()) {
                if (approval->resolution() == ApprovalEntry::Resolution::pending)
                    facts.approvalPending = true;
            } else if (const AssistantEntry *answer = entry.as<AssistantEntry>()) {
                // A reply that is still streaming or holds nothing but white space does not count.
                // The flag is tested first, so no further text is scanned once a finished reply is
                // known.
                if (!facts.hasFinishedAnswer && !answer->isStreaming() && hasVisibleText(answer->text()))
                    facts.hasFinishedAnswer = true;
            }
            if (facts.approvalPending && facts.hasFinishedAnswer)
                break;
        }
    }
    return deriveInboxState(facts);
}

void ChatSession::observeInboxInputs()
{
    // The present state is recorded as the baseline first, so the closing checkInboxState() can
    // connect entries already in the transcript without announcing a change.
    m_observedInboxState = inboxState();
    for (auto signal : {&ChatSession::statusChanged, &ChatSession::archivedAtChanged,
                        &ChatSession::manuallyDoneChanged, &ChatSession::keptInInboxChanged,
                        &ChatSession::workStateChanged, &ChatSession::pendingQuestionsChanged})
        connect(this, signal, this, &ChatSession::scheduleInboxCheck);
    connect(this, &ChatSession::entriesChanged, this, [this] {
        m_inboxEntriesDirty = true;
        scheduleInboxCheck();
    });
    checkInboxState();
}

// Folds a burst of changes into one check. If three inputs change before control returns to the
// event loop, the first call queues the check and the other two return early, so it sees the final
// values and no in-between state is announced.
void ChatSession::scheduleInboxCheck()
{
    if (m_inboxCheckQueued)
        return;
    m_inboxCheckQueued = true;
    QMetaObject::invokeMethod(this, &ChatSession::checkInboxState, Qt::QueuedConnection);
}

void ChatSession::checkInboxState()
{
    // Cleared first, so a change made while the check runs, for example by a listener of
    // inboxStateChanged, queues another check instead of being lost.
    m_inboxCheckQueued = false;
    if (m_inboxEntriesDirty) {
        // The entries whose own changes move the state: an approval's
        // resolution, and a reply's streaming flag and text. A unique
        // connection makes a second pass over the same entry free of effect.
        m_inboxEntriesDirty = false;
        for (const TimelineEntry &entry : std::as_const(m_entries)) {
            if (const auto *approval = entry.as<ApprovalEntry>()) {
                // Qt::UniqueConnection recognises duplicates for member function slots but not for
                // lambdas, so the slot has to stay a member function.
                connect(approval, &ApprovalEntry::resolutionChanged, this, &ChatSession::scheduleInboxCheck,
                        Qt::UniqueConnection);
            } else if (const auto *answer = entry.as<AssistantEntry>()) {
                connect(answer, &AssistantEntry::isStreamingChanged, this, &ChatSession::scheduleInboxCheck,
                        Qt::UniqueConnection);
                connect(answer, &AssistantEntry::textChanged, this, &ChatSession::scheduleInboxCheck,
                        Qt::UniqueConnection);
            }
        }
    }
    const SessionInboxState state = inboxState();
    if (state == m_observedInboxState)
        return;
    m_observedInboxState = state;
    emit inboxStateChanged();
}

// Sets the two flags to opposite values. Marking the session done also unpins it, while marking it
// not done leaves the pin as it is.
void ChatSession::setInboxDone(bool done)
{
    setManuallyDone(done);
    setKeptInInbox(!done);
    if (done)
        setIsPinned(false);
}

// ---- search

ChatSession::SearchResult ChatSession::searchResult(const QString &query) const
{
    // A query of nothing but spaces and tabs counts as a match, without a snippet.
    const QString needle = text::trimSpacesAndTabs(query);
    if (needle.isEmpty())
        return {true, std::nullopt};
    const bool titleMatched = m_title.contains(needle, Qt::CaseInsensitive);
    // The entries are searched even when the title matched, because a hit here also supplies a
    // snippet. The first matching entry in transcript order wins.
    for (const TimelineEntry &entry : m_entries) {
        const qsizetype at = findInSearchableText(entry, needle);
        if (at >= 0)
            return {true, snippet(searchableText(entry), at, at + needle.size())};
    }
    return {titleMatched, std::nullopt};
}

// Kinds with two parts join them with one space, so a query can match across the joint. The empty
// text at the end holds no match, since searchResult() never searches for an empty needle.
QString ChatSession::searchableText(const TimelineEntry &entry)
{
    switch (entry.kind()) {
    case TimelineEntry::Kind::user:
        return entry.as<UserEntry>()->text();
    case TimelineEntry::Kind::assistant:
        return entry.as<AssistantEntry>()->text();
    case TimelineEntry::Kind::reasoning:
        return entry.as<ReasoningEntry>()->text();
    case TimelineEntry::Kind::command: {
        const CommandEntry *e = entry.as<CommandEntry>();
        return e->command() + QLatin1Char(' ') + e->output();
    }
    case TimelineEntry::Kind::fileChange:
        return joinedPaths(entry.as<FileChangeEntry>()->changes(), QStringLiteral(" "));
    case TimelineEntry::Kind::note:
        return entry.as<NoteEntry>()->text();
    case TimelineEntry::Kind::error:
        return entry.as<ErrorEntry>()->message();
    case TimelineEntry::Kind::approval: {
        const ApprovalEntry *e = entry.as<ApprovalEntry>();
        return e->title() + QLatin1Char(' ') + e->detail();
    }
    case TimelineEntry::Kind::subagent: {
        const SubagentRun &run = *entry.as<SubagentEntry>()->run();
        return run.task() + QLatin1Char(' ') + run.result();
    }
    }
    return {};
}

// Returns an offset into searchableText(entry), or -1. A command is searched without joining its
// parts; the other kinds build their text first.
qsizetype ChatSession::findInSearchableText(const TimelineEntry &entry, const QString &needle)
{
    if (const CommandEntry *e = entry.as<CommandEntry>())
        return findInJoined(e->command(), e->output(), needle);
    return searchableText(entry).indexOf(needle, 0, Qt::CaseInsensitive);
}

// Returns the match on one line with up to 40 characters on either side. In a text of 5000
// one-unit characters, a match from 3000 to 3005 is examined in the window from 1976 to 4029 and
// cut from 2960 to 3045, with an ellipsis at both ends.
QString ChatSession::snippet(const QString &text, qsizetype matchStart, qsizetype matchEnd)
{
    // Character boundaries are found in a window around the match, so a
    // match in a long command output costs no pass over the whole output;
    // the whole text is used when the window is too small.
    SnippetBounds bounds = snippetBounds(text, std::max<qsizetype>(0, matchStart - snippetWindow),
                                         std::min(text.size(), matchEnd + snippetWindow), matchStart, matchEnd);
    if (!bounds.complete)
        bounds = snippetBounds(text, 0, text.size(), matchStart, matchEnd);

    QString part = text.mid(bounds.start, bounds.end - bounds.start);
    // Done before trimming, so a line break at either end of the cut becomes a space and is
    // trimmed off. The ellipses come after trimming and sit directly against the text.
    for (QChar &c : part) {
        if (text::isLineBreak(c))
            c = QLatin1Char(' ');
    }
    QString result = text::trimSpacesAndTabs(part);
    if (bounds.start > 0)
        result.prepend(QChar(0x2026));
    if (bounds.end < text.size())
        result.append(QChar(0x2026));
    return result;
}

// ---- export

QString ChatSession::exportMarkdown() const
{
    // Unlike selectableTranscript(), this leaves out command output and approval details. Each
    // piece written ends with a blank line, which keeps Markdown from merging it with the next.
    const QString fence = QStringLiteral("```");
    QString out;
    out += QStringLiteral("# ") + m_title + QStringLiteral("\n\n_") + m_repo.name + QStringLiteral(" \u00B7 ") +
           shortModelName(m_modelID) + QStringLiteral("_\n\n");
    for (const TimelineEntry &entry : m_entries) {
        switch (entry.kind()) {
        case TimelineEntry::Kind::user:
            out += QStringLiteral("### You\n\n") + entry.as<UserEntry>()->text() + QStringLiteral("\n\n");
            break;
        case TimelineEntry::Kind::assistant: {
            const QString &text = entry.as<AssistantEntry>()->text();
            if (!text.isEmpty())
                out += QStringLiteral("### Assistant\n\n") + text + QStringLiteral("\n\n");
            break;
        }
        case TimelineEntry::Kind::reasoning: {
            const QString &text = entry.as<ReasoningEntry>()->text();
            // The blank line after the summary ends the HTML block, so Markdown inside the
            // reasoning is still rendered.
            if (!text.isEmpty())
                out += QStringLiteral("<details><summary>Reasoning</summary>\n\n") + text +
                       QStringLiteral("\n\n</details>\n\n");
            break;
        }
        case TimelineEntry::Kind::command:
            out += fence + QStringLiteral("sh\n$ ") + entry.as<CommandEntry>()->command() + QLatin1Char('\n') +
                   fence + QStringLiteral("\n\n");
            break;
        case TimelineEntry::Kind::fileChange:
            out += QStringLiteral("_Edited: ") +
                   joinedPaths(entry.as<FileChangeEntry>()->changes(), QStringLiteral(", ")) +
                   QStringLiteral("_\n\n");
            break;
        case TimelineEntry::Kind::note:
            out += QLatin1Char('_') + entry.as<NoteEntry>()->text() + QStringLiteral("_\n\n");
            break;
        case TimelineEntry::Kind::error:
            out += QStringLiteral("> \u26A0\uFE0F ") + entry.as<ErrorEntry>()->message() + QStringLiteral("\n\n");
            break;
        case TimelineEntry::Kind::approval:
            out += QStringLiteral("_Approval: ") + entry.as<ApprovalEntry>()->title() + QStringLiteral("_\n\n");
            break;
        case TimelineEntry::Kind::subagent: {
            const SubagentRun &run = *entry.as<SubagentEntry>()->run();
            out += QStringLiteral("### Subagent \u00B7 ") + run.profileName() + QStringLiteral("\n\n") + run.task() +
                   QStringLiteral("\n\n") + run.result() + QStringLiteral("\n\n");
            break;
        }
        }
    }
    return out;
}

// Builds plain text without Markdown marks, and includes the command output and approval details
// that exportMarkdown() omits.
QString ChatSession::selectableTranscript() const
{
    QString out;
    out += m_title + QLatin1Char('\n') + m_repo.name + QStringLiteral(" \u00B7 ") + shortModelName(m_modelID) +
           QStringLiteral("\n\n");
    for (const TimelineEntry &entry : m_entries) {
        switch (entry.kind()) {
        case TimelineEntry::Kind::user:
            out += QStringLiteral("You\n") + entry.as<UserEntry>()->text() + QStringLiteral("\n\n");
            break;
        case TimelineEntry::Kind::assistant: {
            const QString &text = entry.as<AssistantEntry>()->text();
            if (!text.isEmpty())
                out += QStringLiteral("Assistant\n") + text + QStringLiteral("\n\n");
            break;
        }
        case TimelineEntry::Kind::reasoning: {
            const QString &text = entry.as<ReasoningEntry>()->text();
            if (!text.isEmpty())
                out += QStringLiteral("Reasoning\n") + text + QStringLiteral("\n\n");
            break;
        }
        case TimelineEntry::Kind::command: {
            const CommandEntry *e = entry.as<CommandEntry>();
            out += QStringLiteral("$ ") + e->command() + QLatin1Char('\n');
            // The command "ls" with output "a" gives "$ ls", "a" and a blank line; with no output
            // the middle line is dropped and the blank line still separates the entries.
            if (!e->output().isEmpty())
                out += e->output() + QLatin1Char('\n');
            out += QLatin1Char('\n');
            break;
        }
        case TimelineEntry::Kind::fileChange:
            out += QStringLiteral("Edited ") +
                   joinedPaths(entry.as<FileChangeEntry>()->changes(), QStringLiteral(", ")) +
                   QStringLiteral("\n\n");
            break;
        case TimelineEntry::Kind::note:
            out += entry.as<NoteEntry>()->text() + QStringLiteral("\n\n");
            break;
        case TimelineEntry::Kind::error:
            out += QStringLiteral("Error\n") + entry.as<ErrorEntry>()->message() + QStringLiteral("\n\n");
            break;
        case TimelineEntry::Kind::approval: {
            const ApprovalEntry *e = entry.as<ApprovalEntry>();
            out += QStringLiteral("Approval: ") + e->title() + QLatin1Char('\n') + e->detail() +
                   QStringLiteral("\n\n");
            break;
        }
        case TimelineEntry::Kind::subagent: {
            const SubagentRun &run = *entry.as<SubagentEntry>()->run();
            out += QStringLiteral("Subagent \u00B7 ") + run.profileName() + QLatin1Char('\n') + run.task() +
                   QLatin1Char('\n') + run.result() + QStringLiteral("\n\n");
            break;
        }
        }
    }
    return out;
}

// ---- agent error text

QString ChatSession::cleanMessage(const QString &text)
{
    // Text that is not a JSON object is returned unchanged, so ordinary messages pass through. In
    // an object, a string "message" wins over "error", which may be a string or an object with its
    // own "message"; any other shape also returns the input.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return text;
    const QJsonObject object = document.object();
    if (const QJsonValue message = object.value(QLatin1String("message")); message.isString())
        return message.toString();
    const QJsonValue inner = object.value(QLatin1String("error"));
    if (inner.isString())
        return inner.toString();
    // A provider's error body, passed on verbatim by the agent.
    if (const QJsonValue message = inner.toObject().value(QLatin1String("message")); message.isString())
        return message.toString();
    return text;
}

} // namespace quelvar
