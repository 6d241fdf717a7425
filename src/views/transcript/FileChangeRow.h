#pragma once

#include "core/TimelineEntries.h"
#include "theme/Theme.h"

#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <utility>

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace quelvar {

class ThemedLabel;

class FileChangeRow : public QWidget {
    Q_OBJECT
public:
    FileChangeRow(std::shared_ptr<FileChangeEntry> entry, QWidget *parent = nullptr);

    static QString headerText(qsizetype count);
    // Symbol and colour of a path's mark by the change's kind.
    static std::pair<QString, ColorRole> mark(const QString &kind);

    QString header() const;
    QString diffStatsText() const;
    QAbstractButton *viewDiffButton() const { return m_viewDiff; }
    // Shown path lines as (symbol, path).
    QList<std::pair<QString, QString>> pathLines() const;
    QList<QLabel *> pathLabels() const;
    // Opens the diff window; returned for tests.
    QWidget *showDiff();

private:
    void refresh();

    std::shared_ptr<FileChangeEntry> m_entry;
    ThemedLabel *m_header;
    QLabel *m_stats;
    QPushButton *m_viewDiff;
    QWidget *m_paths;
    QVBoxLayout *m_pathLayout;
    QPointer<QWidget> m_sheet;
};

} // namespace quelvar
