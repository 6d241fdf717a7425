/*
 * Ranks file paths against the "@" word a draft ends in and keeps a highlight among the results.
 * setFiles() prepares normalized copies once, so update() can score them on each new word without
 * normalizing every path again. The rows are stored, and move() and selected() work on those
 * stored rows. The setters signal only real changes, so repeated calls are quiet.
 */
#include "views/chat/composer/MentionController.h"

#include "core/FuzzyMatch.h"
#include "core/Mention.h"

#include <algorithm>
#include <utility>

namespace quelvar {

MentionController::MentionController(QObject *parent)
    : QObject(parent)
{
}

void MentionController::setFiles(QStringList files)
{
    // Compared before the move below overwrites the old list.
    const bool changed = m_files != files;
    m_files = std::move(files);
    rebuildIndex();
    if (changed)
        emit filesChanged();
}

void MentionController::rebuildIndex()
{
    m_index.clear();
    m_index.reserve(static_cast<size_t>(m_files.size()));
    for (const QString &path : std::as_const(m_files)) {
        const qsizetype slash = path.lastIndexOf(u'/');
        // The part after the last slash: "src/a.cpp" gives "a.cpp", and a path without a slash is
        // its own base name.
        const QStringView base = slash < 0 ? QStringView(path) : QStringView(path).sliced(slash + 1);
        m_index.push_back({path, FuzzyMatch::normalize(base), FuzzyMatch::normalize(path)});
    }
}

void MentionController::setVisible(QStringList rows)
{
    if (m_visible == rows)
        return;
    m_visible = std::move(rows);
    emit visibleChanged();
}

void MentionController::setIsOpen(bool open)
{
    if (m_isOpen == open)
        return;
    m_isOpen = open;
    emit isOpenChanged();
}

void MentionController::setSelectedIndex(int index)
{
    if (m_selectedIndex == index)
        return;
    m_selectedIndex = index;
    emit selectedIndexChanged();
}

std::optional<QString> MentionController::selected() const
{
    // setSelectedIndex() takes any number, so the range is checked here.
    if (m_selectedIndex < 0 || m_selectedIndex >= m_visible.size())
        return std::nullopt;
    return m_visible.at(m_selectedIndex);
}

void MentionController::update(const QString &draft)
{
    if (m_files.isEmpty()) {
        close();
        return;
    }
    const std::optional<MentionParser::Token> token = MentionParser::token(draft);
    if (!token) {
        close();
        return;
    }
    if (m_isOpen && m_lastQuery == token->query)
        return;
    const bool wasOpen = m_isOpen;
    // Announced while the rows are still empty, so showsMenu() turns true only once setVisible()
    // has run.
    setIsOpen(true);
    m_lastQuery = token->query;
    // A changed word keeps the highlighted row number, not the path that stood there.
    if (!wasOpen)
        setSelectedIndex(0);
    setVisible(rank(token->query));
    const int count = static_cast<int>(m_visible.size());
    // Row 7 with 3 rows left becomes 2; with no rows the index is 0, not -1.
    if (m_selectedIndex >= count)
        setSelectedIndex(std::max(count - 1, 0));
}

QStringList MentionController::rank(const QString &query) const
{
    // A bare "@" lists the first files in loader order, unscored.
    if (query.isEmpty())
        return m_files.mid(0, rowLimit);

    const QString normalized = FuzzyMatch::normalize(query);
    struct Scored {
        int score;
        const QString *path;
    };
    std::vector<Scored> scored;
    for (const IndexedPath &record : m_index) {
        std::optional<int> best;
        // A match in the file name earns 50 extra points. A base score of 30 and a whole-path
        // score of 60 give max(80, 60) = 80.
        if (const auto base = FuzzyMatch::scoreNormalized(normalized, record.normBase))
            best = *base + 50;
        if (const auto whole = FuzzyMatch::scoreNormalized(normalized, record.normPath))
            best = std::max(best.value_or(*whole), *whole);
        // Points into m_index, which stays unchanged until the rows are copied out below.
        if (best)
            scored.push_back({*best, &record.path});
    }
    // Score, then path, then index order: the same order a stable sort by
    // score and path gives, found for the first rows only.
    const auto before = [](const Scored &a, const Scored &b) {
        if (a.score != b.score)
            return a.score > b.score;
        const int byPath = QString::compare(*a.path, *b.path, Qt::CaseSensitive);
        if (byPath != 0)
            return byPath < 0;
        // The paths lie in one vector, so the lower address is the earlier entry and duplicate
        // paths keep their order.
        return a.path < b.path;
    };
    const size_t kept = std::min(scored.size(), static_cast<size_t>(rowLimit));
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(kept), scored.end(), before);
    QStringList rows;
    rows.reserve(static_cast<qsizetype>(kept));
    for (size_t i = 0; i < kept; ++i)
        rows.append(*scored[i].path);
    return rows;
}

void MentionController::close()
{
    setIsOpen(false);
    setVisible({});
    setSelectedIndex(0);
    m_lastQuery.reset();
}

void MentionController::move(int delta)
{
    const int count = static_cast<int>(m_visible.size());
    if (count <= 0)
        return;
    // C++ remainders can be negative, hence the added count: with 5 rows, going up from 0 gives
    // (-1 + 5) % 5 = 4.
    setSelectedIndex(((m_selectedIndex + delta) % count + count) % count);
}

} // namespace quelvar
