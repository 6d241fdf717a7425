#pragma once

#include <QString>
#include <QWidget>

class QLabel;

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

protected:
    void changeEvent(QEvent *event) override;

private:
    void redraw();
    QString m_symbol;
    QLabel *m_icon;
    ThemedLabel *m_title;
    ThemedLabel *m_description;
};

} // namespace quelvar
