/*
 * Declares the row widget for a note, which shares ownership of its entry and reads the symbol
 * from there but the text from its label.
 */
#pragma once

#include "core/TimelineEntries.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace quelvar {

class ThemedLabel;
class SymbolIcon;

class NoteRow : public QWidget {
    Q_OBJECT
public:
    NoteRow(std::shared_ptr<NoteEntry> entry, QWidget *parent = nullptr);
    QString text() const;
    QString symbol() const { return m_entry->systemImage(); }

private:
    std::shared_ptr<NoteEntry> m_entry;
    SymbolIcon *m_icon;
    ThemedLabel *m_text;
};

} // namespace quelvar
