#pragma once

#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/shell/SymbolLabel.h"
#include "views/shell/ThemedLabel.h"

#include <QLabel>
#include <QScrollArea>
#include <QWidget>

class QVBoxLayout;

namespace quelvar {

// A status value: a symbol and a short text, both in one theme colour.
SymbolLabel *statusValue(QWidget *parent = nullptr);

// One group of a settings tab: an optional header over a rounded box whose
// rows are parted by hairlines, and an optional wrapped caption below.
class SettingsSection : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSection(const QString &header, QWidget *parent = nullptr);

    // A row with `label` on the leading side and `value` on the trailing one.
    void addRow(const QString &label, QWidget *value);
    // A row with the widget `label` on the leading side and `value` on the
    // trailing one.
    void addLabelledRow(QWidget *label, QWidget *value);
    // A row holding `widget` across the box's width.
    void addWidget(QWidget *widget);
    // Removes every row.
    void clearRows();
    // A row holding `widget` at its natural width on the leading side.
    void addLeading(QWidget *widget);
    // The caption under the box, made on first use.
    QLabel *setFooter(const QString &text);
    QLabel *footer() const { return m_footer; }

private:
    void addPadded(QWidget *widget, bool leading);
    void addBoxRow(QWidget *row);
    class Box;
    Box *m_box;
    QVBoxLayout *m_layout;
    QLabel *m_footer = nullptr;
};

// A settings tab: its sections stacked in a scroll area, so that large
// desktop fonts scroll instead of clipping.
class SettingsForm : public QScrollArea {
    Q_OBJECT
public:
    explicit SettingsForm(QWidget *parent = nullptr);
    // A form filling the whole of `page`.
    static SettingsForm *fill(QWidget *page);
    SettingsSection *addSection(const QString &header = {});

private:
    QVBoxLayout *m_sections;
};

} // namespace quelvar
