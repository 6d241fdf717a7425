#pragma once

#include "views/chat/controls/ControlLabel.h"

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

namespace quelvar {

// The untyped half of the composer menu: the button and its popup list.
// Closed it is a control label with the current option's symbol and text
// (or "circle" and no text when no option matches) and an up-chevron;
// a click opens a popup with one row per option, the check mark shown on
// every row whose value equals the selection and keeping its space on the
// others. Picking a row writes it, even when it is already selected, and
// closes the popup; Escape or a click outside closes it too.
class ComposerMenuButton : public ControlLabel {
    Q_OBJECT
public:
    static constexpr int popupMinimumWidth = 196;

    explicit ComposerMenuButton(QWidget *parent = nullptr);
    ~ComposerMenuButton() override;

    bool isOpen() const { return m_popup && m_popup->isVisible(); }
    void open();
    void close();
    // The open popup, if any (a closed one may linger until deleted).
    QFrame *popup() const;
    // Shows the current selection again (after the selection changed).
    void refresh();

    // The options' labels and symbols, in order.
    virtual int optionCount() const = 0;
    virtual QString optionLabel(int index) const = 0;
    virtual QString optionSymbol(int index) const = 0;
    // Whether option `index` equals the selection.
    virtual bool isSelected(int index) const = 0;
    // Writes option `index` to the selection.
    virtual void write(int index) = 0;

    // Picks option `index` as a click on its row does.
    void pick(int index);
    // The first option equal to the selection, or -1.
    int current() const;

private:
    QPointer<QFrame> m_popup;
};

// The composer menu over values of type T (which need only ==): the
// selection is read and written through the two functions.
template <typename T>
class ComposerMenu final : public ComposerMenuButton {
public:
    struct Option {
        T value;
        QString label;
        QString icon;
    };

    ComposerMenu(std::function<T()> read, std::function<void(const T &)> writeValue, QList<Option> options,
                 QWidget *parent = nullptr)
        : ComposerMenuButton(parent)
        , m_read(std::move(read))
        , m_write(std::move(writeValue))
        , m_options(std::move(options))
    {
        refresh();
    }

    void setOptions(QList<Option> options)
    {
        m_options = std::move(options);
        refresh();
    }
    const QList<Option> &options() const { return m_options; }

    int optionCount() const override { return static_cast<int>(m_options.size()); }
    QString optionLabel(int index) const override { return m_options.at(index).label; }
    QString optionSymbol(int index) const override { return m_options.at(index).icon; }
    bool isSelected(int index) const override { return m_read && m_options.at(index).value == m_read(); }
    void write(int index) override
    {
        if (m_write)
            m_write(m_options.at(index).value);
    }

private:
    std::function<T()> m_read;
    std::function<void(const T &)> m_write;
    QList<Option> m_options;
};

} // namespace quelvar
