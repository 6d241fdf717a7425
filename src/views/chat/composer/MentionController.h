#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quelvar {

// The state of the "@" file-mention menu: the repository's files, ranked
// against the word typed after the last "@", and the highlighted row.
// Widget-free; one per chat screen. Each stored property signals its own
// change.
class MentionController final : public QObject {
    Q_OBJECT
public:
    // The most rows the menu lists.
    static constexpr int rowLimit = 50;

    explicit MentionController(QObject *parent = nullptr);

    // Repository-relative paths in loader order. Every assignment, even of
    // an equal list, rebuilds the search index; an open menu is re-ranked
    // only when its query changes.
    const QStringList &files() const { return m_files; }
    void setFiles(QStringList files);

    // The ranked rows, at most 50.
    const QStringList &visible() const { return m_visible; }
    bool isOpen() const { return m_isOpen; }
    // The highlighted row; the menu writes it when the pointer hovers a row.
    int selectedIndex() const { return m_selectedIndex; }
    void setSelectedIndex(int index);
    // The highlighted path; none when the index lies outside the rows.
    std::optional<QString> selected() const;
    // Whether the menu shows and takes the menu keys: open with rows.
    bool showsMenu() const { return m_isOpen && !m_visible.isEmpty(); }

    // Opens or re-ranks while the draft ends in an "@" word (the "@" at the
    // start or after white space) and files are known; closes otherwise. An
    // unchanged word while open costs nothing and keeps the highlight.
    void update(const QString &draft);
    void close();
    // Moves the highlight by `delta` rows, wrapping at both ends.
    void move(int delta);

signals:
    void filesChanged();
    void visibleChanged();
    void isOpenChanged();
    void selectedIndexChanged();

private:
    struct IndexedPath {
        QString path;
        QString normBase;
        QString normPath;
    };

    void setVisible(QStringList rows);
    void setIsOpen(bool open);
    void rebuildIndex();
    QStringList rank(const QString &query) const;

    QStringList m_files;
    QStringList m_visible;
    bool m_isOpen = false;
    int m_selectedIndex = 0;
    std::vector<IndexedPath> m_index;
    std::optional<QString> m_lastQuery;
};

} // namespace quelvar
