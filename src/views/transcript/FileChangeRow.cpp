/*
 * Builds a transcript row for a set of file edits: a header with the file count, change totals and
 * a diff link, above one line for each changed path. The constructor creates the fixed widgets
 * once and then calls refresh, which also runs whenever the entry signals a change and rebuilds
 * the path lines from scratch. The text accessors read the widgets rather than the entry, so they
 * report what the row displays.
 */
#include "views/transcript/FileChangeRow.h"

#include "theme/Fonts.h"
#include "views/sheets/DiffSheets.h"
#include "views/shell/ThemedLabel.h"
#include "views/shell/ElidedLabel.h"
#include "views/transcript/StepRowParts.h"
#include "views/components/SymbolIcon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quelvar {

using namespace steprow;

QString FileChangeRow::headerText(qsizetype count)
{
    // Only a count of exactly 1 drops the plural: 1 gives "Edited 1 file", 0 gives "Edited 0
    // files".
    return QStringLiteral("Edited %1 file%2").arg(count).arg(count == 1 ? "" : "s");
}

std::pair<QString, ColorRole> FileChangeRow::mark(const QString &kind)
{
    if (kind == u"add")
        return {QStringLiteral("plus.circle.fill"), ColorRole::success};
    if (kind == u"delete")
        return {QStringLiteral("minus.circle.fill"), ColorRole::danger};
    // A kind other than the two above, an empty one included, gets the neutral dot.
    return {QStringLiteral("circle.fill"), ColorRole::accent};
}

FileChangeRow::FileChangeRow(std::shared_ptr<FileChangeEntry> entry, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    row->addWidget(rowSymbol(QStringLiteral("pencil.line"), int(Fonts::size(TextStyle::caption2)),
                               ColorRole::textTertiary, header));
    m_header = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::system(12, QFont::Medium), header);
    row->addWidget(m_header);
    m_stats = statsLabel(header);
    row->addWidget(m_stats);
    m_viewDiff = linkButton(QStringLiteral("View diff"), TextStyle::caption, header);
    connect(m_viewDiff, &QPushButton::clicked, this, [this] { showDiff(); });
    row->addWidget(m_viewDiff);
    row->addStretch(1);
    column->addWidget(header);
    m_paths = new QWidget(this);
    m_pathLayout = new QVBoxLayout(m_paths);
    m_pathLayout->setContentsMargins(0, 0, 0, 0);
    m_pathLayout->setSpacing(6);
    column->addWidget(m_paths);
    // With the row as receiver, the connection ends when the row is destroyed, even if the shared
    // entry lives on elsewhere.
    connect(m_entry.get(), &FileChangeEntry::changed, this, &FileChangeRow::refresh);
    refresh();
}

void FileChangeRow::refresh()
{
    m_header->setText(headerText(m_entry->changes().size()));
    const std::optional<QString> &diff = m_entry->diff();
    // An entry without a diff passes nullopt on, so the cache is asked only when there is text to
    // count.
    showStats(m_stats, diff ? DiffStatsCache::stats(m_entry->id(), *diff) : std::nullopt);
    // A missing diff and an empty one both hide the link.
    m_viewDiff->setVisible(diff && !diff->isEmpty());
    // takeAt only detaches the layout item, so its widget and the item itself are deleted
    // separately. Deletion is immediate: pointers obtained from pathLabels before a refresh must
    // not be used after it.
    while (QLayoutItem *item = m_pathLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const FileChange &change : m_entry->changes()) {
        auto *line = new QWidget(m_paths);
        auto *row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(7);
        const auto [symbol, role] = mark(change.kind);
        row->addWidget(rowSymbol(symbol, 9, role, line));
        auto *path = new ElidedLabel(change.path, ColorRole::textTertiary,
                                           Fonts::monospacedStyle(TextStyle::caption), line);
        // The ignored horizontal hint lets the label shrink below its text's width, so a long path
        // cannot force the row wider.
        path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        row->addWidget(path, 1);
        m_pathLayout->addWidget(line);
    }
    m_paths->setVisible(!m_entry->changes().isEmpty());
}

QString FileChangeRow::header() const { return m_header->text(); }

QString FileChangeRow::diffStatsText() const
{
    // isHidden looks at the label's own flag, so the answer does not depend on the row being on
    // screen.
    return m_stats->isHidden() ? QString() : m_stats->property("plain").toString();
}

QList<std::pair<QString, QString>> FileChangeRow::pathLines() const
{
    QList<std::pair<QString, QString>> lines;
    for (int i = 0; i < m_pathLayout->count(); ++i) {
        QWidget *line = m_pathLayout->itemAt(i)->widget();
        const auto *icon = line->findChild<SymbolIcon *>();
        const QString symbol = icon ? icon->symbol() : QString();
        QString path;
        for (QLabel *label : line->findChildren<QLabel *>())
            if (auto *elided = dynamic_cast<ElidedLabel *>(label))
                path = elided->fullText();
        lines.append({symbol, path});
    }
    return lines;
}

QList<QLabel *> FileChangeRow::pathLabels() const
{
    QList<QLabel *> labels;
    for (QLabel *label : m_paths->findChildren<QLabel *>())
        if (dynamic_cast<ElidedLabel *>(label))
            labels << label;
    return labels;
}

QWidget *FileChangeRow::showDiff()
{
    // The guarded pointer turns null once the sheet is destroyed. Until then a repeated call
    // returns the same sheet, with the diff text it was opened with.
    if (m_sheet)
        return m_sheet;
    auto *sheet = new DiffTextSheet(QStringLiteral("Changes"), m_entry->diff().value_or(QString()), window());
    sheet->open();
    m_sheet = sheet;
    return sheet;
}

} // namespace quelvar
