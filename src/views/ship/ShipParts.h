#pragma once

#include "core/ShipStage.h"
#include "theme/Theme.h"

#include <QAbstractButton>
#include <QWidget>

#include <array>
#include <functional>

class QLabel;

namespace quelvar {

class ShipCenterModel;
class SymbolIcon;
class ThemedLabel;

// A capsule with "checkmark.circle.fill" (ready) or "circle" before the text,
// in the success colour when ready and the secondary text colour otherwise.
class ShipStatusPill : public QWidget {
    Q_OBJECT
public:
    explicit ShipStatusPill(QWidget *parent = nullptr);

    void setStatus(const QString &text, bool ready);
    QString text() const { return m_text; }
    bool isReady() const { return m_ready; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_text;
    bool m_ready = false;
};

// One step of the stage picker: a 30-pixel circle with the stage's symbol
// (a checkmark once complete) above the stage's name.
class ShipStepButton : public QAbstractButton {
    Q_OBJECT
public:
    ShipStepButton(ShipStage stage, QWidget *parent = nullptr);

    ShipStage stage() const { return m_stage; }
    void setState(bool selected, bool complete);
    bool isComplete() const { return m_complete; }
    bool isSelectedStage() const { return m_selected; }
    // The symbol the circle shows now.
    QString shownSymbol() const;

    QSize sizeHint() const override;

    static constexpr int circleSide = 30;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ShipStage m_stage;
    bool m_selected = false;
    bool m_complete = false;
};

// The four steps in stage order, joined by lines that turn green after a
// complete stage. It follows the model; a click picks the stage.
class ShipStagePicker : public QWidget {
    Q_OBJECT
public:
    explicit ShipStagePicker(ShipCenterModel &model, QWidget *parent = nullptr);

    ShipStepButton *step(ShipStage stage) const;
    void sync();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ShipCenterModel &m_model;
    std::array<ShipStepButton *, 4> m_steps{};
};

// A name with a leading symbol on a bordered surface tile: the branch and the
// remote of the push stage.
class ShipRepositoryNode : public QWidget {
    Q_OBJECT
public:
    ShipRepositoryNode(const QString &symbol, QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ThemedLabel *m_label;
};

// The result of an action: selectable plain text after a checkmark (success)
// or a warning sign (error), on a tinted rounded rectangle.
class ShipResultBanner : public QWidget {
    Q_OBJECT
public:
    explicit ShipResultBanner(QWidget *parent = nullptr);
    void setResult(const QString &message, bool isError);
    QString message() const;
    bool isError() const { return m_isError; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    SymbolIcon *m_icon;
    ThemedLabel *m_label;
    bool m_isError = false;
};

// The accent tile with the paper plane at the head of the sheet.
class ShipHeaderTile : public QWidget {
public:
    explicit ShipHeaderTile(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {side, side}; }
    static constexpr int side = 38;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quelvar
