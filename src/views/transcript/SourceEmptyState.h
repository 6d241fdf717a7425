#pragma once

#include <QString>
#include <QWidget>

namespace quelvar {

class ThemedLabel;

// A centred symbol, title and optional description, for a preview that has
// nothing to show.
class SourceEmptyState : public QWidget {
    Q_OBJECT
public:
    SourceEmptyState(const QString &symbol, const QString &title, QWidget *parent = nullptr);

    void setDescription(const QString &description);
    QString title() const;
    QString description() const;

private:
    ThemedLabel *m_title;
    ThemedLabel *m_description;
};

} // namespace quelvar
