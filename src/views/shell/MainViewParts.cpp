#include "views/shell/MainViewParts.h"

#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/chat/ChatView.h"
#include "views/components/Card.h"
#include "views/shell/SidebarView.h"
#include "views/shell/ThemedLabel.h"

#include <QKeyEvent>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int paletteWidth = 560;
constexpr int paletteTop = 80;

// The overlay the command palette will fill: a card at the top centre of the
// window that Escape, or a click beside it, dismisses.
class PalettePlaceholder : public QWidget {
public:
    PalettePlaceholder(std::function<void()> dismiss, QWidget *parent) : QWidget(parent), m_dismiss(std::move(dismiss))
    {
        setObjectName(QStringLiteral("command-palette"));
        setFocusPolicy(Qt::StrongFocus);
        CardStyle style;
        style.elevated = true;
        auto *card = new CardFrame(style, new ThemedLabel(QStringLiteral("Command palette"), ColorRole::textSecondary,
                                                          Fonts::style(TextStyle::body)));
        card->setFixedWidth(paletteWidth);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, paletteTop, 0, 0);
        layout->addWidget(card, 0, Qt::AlignHCenter | Qt::AlignTop);
        layout->addStretch(1);
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Escape) {
            m_dismiss();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void mousePressEvent(QMouseEvent *) override { m_dismiss(); }

private:
    std::function<void()> m_dismiss;
};

} // namespace

MainViewParts MainViewParts::standard()
{
    MainViewParts parts;
    parts.makeSidebar = [](const ShellContext &context, QWidget *parent) -> QWidget * {
        return new SidebarView(context.app, context.updater, context.commands, parent);
    };
    parts.makeSessionPage = [](const ShellContext &context, const std::shared_ptr<ChatSession> &session,
                               QWidget *parent) -> QWidget * { return new ChatView(session, context.app, parent); };
    parts.makePalette = [](const ShellContext &, std::function<void()> dismiss, QWidget *parent) -> QWidget * {
        return new PalettePlaceholder(std::move(dismiss), parent);
    };
    return parts;
}

} // namespace quelvar
