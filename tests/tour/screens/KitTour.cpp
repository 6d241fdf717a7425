#include "Tour.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/Card.h"
#include "views/components/CodeBlock.h"
#include "views/components/FieldContainer.h"
#include "views/components/Pill.h"
#include "views/components/StatusDot.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

QLabel *heading(const QString &text)
{
    auto *label = new QLabel(text);
    label->setFont(Fonts::style(TextStyle::subheadline, QFont::DemiBold));
    return label;
}

QLabel *caption(const QString &text, ColorRole role = ColorRole::textSecondary)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Fonts::style(TextStyle::caption));
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, Theme::color(role));
    label->setPalette(p);
    return label;
}

// One swatch per colour role.
class Swatch : public QWidget {
public:
    explicit Swatch(ColorRole role) : m_role(role) { setFixedSize(64, 40); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Theme::color(m_role));
        p.setPen(QPen(Theme::color(ColorRole::border), 1));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }

private:
    ColorRole m_role;
};

QWidget *palette()
{
    auto *box = new QWidget;
    auto *grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    int column = 0;
    for (const ColorRole role : Theme::allRoles) {
        grid->addWidget(new Swatch(role), 0, column, Qt::AlignHCenter);
        grid->addWidget(caption(QString::fromLatin1(Theme::roleName(role))), 1, column, Qt::AlignHCenter);
        ++column;
    }
    return box;
}

QWidget *pillsAndDots()
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new Pill(QStringLiteral("Working"), QStringLiteral("hourglass"), ColorRole::accent));
    layout->addWidget(new Pill(QStringLiteral("+12 −3"), QString(), ColorRole::success));
    layout->addWidget(new Pill(QStringLiteral("Failed"), QStringLiteral("exclamationmark.triangle"), ColorRole::danger));
    layout->addWidget(new Pill(QStringLiteral("Needs you"), QString(), ColorRole::warning));
    layout->addWidget(new Pill(QStringLiteral("main"), QStringLiteral("arrow.triangle.branch"), ColorRole::textSecondary));
    layout->addSpacing(24);
    layout->addWidget(new StatusDot(ColorRole::success, true));
    layout->addWidget(new StatusDot(ColorRole::accent, false));
    layout->addWidget(new StatusDot(ColorRole::warning, true));
    layout->addWidget(new StatusDot(ColorRole::textTertiary, false));
    layout->addStretch(1);
    return row;
}

QWidget *cards()
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    const auto card = [](const QString &title, CardStyle style) {
        auto *content = new QWidget;
        auto *v = new QVBoxLayout(content);
        v->setContentsMargins(0, 0, 0, 0);
        v->addWidget(heading(title));
        v->addWidget(caption(QStringLiteral("Cards group related content.")));
        return new CardFrame(style, content);
    };
    layout->addWidget(card(QStringLiteral("Card"), CardStyle{}));
    layout->addWidget(card(QStringLiteral("Elevated"), CardStyle{14, 16, std::nullopt, true}));
    layout->addWidget(card(QStringLiteral("Tinted"), CardStyle{14, 16, ThemeColor(ColorRole::accent), false}));
    return row;
}

QWidget *fieldAndCode()
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *edit = new QLineEdit(QStringLiteral("sk-••••••••••••"));
    edit->setFrame(false);
    auto *field = new FieldContainer(edit);
    field->setFixedWidth(280);
    layout->addWidget(field, 0, Qt::AlignTop);
    layout->addWidget(new CodeBlock(QStringLiteral("#include <cstdio>\n\nint main() {\n    std::puts(\"a line long "
                                                   "enough to scroll sideways rather than wrap onto a second "
                                                   "line\");\n}"),
                                    QStringLiteral("cpp")),
                      1, Qt::AlignTop);
    return row;
}

QWidget *symbols()
{
    auto *box = new QWidget;
    auto *grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    const QStringList names = Symbols::names();
    constexpr int columns = 4;
    for (int i = 0; i < names.size(); ++i) {
        auto *icon = new QLabel;
        icon->setPixmap(Symbols::pixmap(names[i], 16, ColorRole::textSecondary, qApp->devicePixelRatio()));
        auto *name = caption(names[i], ColorRole::textPrimary);
        grid->addWidget(icon, i / columns, (i % columns) * 2);
        grid->addWidget(name, i / columns, (i % columns) * 2 + 1);
    }
    grid->setColumnStretch(columns * 2 - 1, 1);
    return box;
}

QWidget *kitSheet(TourContext &)
{
    auto *sheet = new QWidget;
    auto *v = new QVBoxLayout(sheet);
    v->setSpacing(10);
    v->addWidget(heading(QStringLiteral("Palette")));
    v->addWidget(palette());
    v->addWidget(heading(QStringLiteral("Pills and status dots")));
    v->addWidget(pillsAndDots());
    v->addWidget(heading(QStringLiteral("Cards")));
    v->addWidget(cards());
    v->addWidget(heading(QStringLiteral("Field and code block")));
    v->addWidget(fieldAndCode());
    v->addWidget(heading(QStringLiteral("Symbols")));
    v->addWidget(symbols());
    return page(sheet);
}

} // namespace

QUELVAR_TOUR_SCREEN("kit", "sheet", 1100, 760, kitSheet);
