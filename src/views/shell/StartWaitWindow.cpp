/*
 * Builds a small fixed-size dialog: the constructor sets up everything, and afterwards the window
 * only emits quitRequested. The button's click and reject() both lead to that one signal, so the
 * owner has a single thing to connect. Nothing here hides or closes the window.
 */
#include "views/shell/StartWaitWindow.h"

#include "theme/AppStyle.h"
#include "theme/Fonts.h"
#include "theme/ThemeController.h"
#include "views/components/QuelvarLogo.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"

#include <QApplication>
#include <QBoxLayout>
#include <QPushButton>

namespace quelvar {

namespace {

constexpr int windowPadding = 20;
constexpr int logoSize = 40;
constexpr int logoGap = 14;
constexpr int rowGap = 16;
constexpr int messageWidth = 260;

} // namespace

StartWaitWindow::StartWaitWindow(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("startWait"));
    setWindowTitle(QStringLiteral("Quelvar"));
    setAccessibleName(QStringLiteral("Quelvar"));
    setAccessibleDescription(QString::fromUtf8(message));
    setModal(false);
    // Shown before the theme controller has set the application's palette:
    // the scheme in effect comes with the window's own.
    setPalette(ThemeController::palette(Theme::scheme()));
    setAutoFillBackground(true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(windowPadding, windowPadding, windowPadding, windowPadding);
    layout->setSpacing(rowGap);
    // The layout holds the window at its size hint, so the user cannot resize it. The fixed width
    // of the message decides where its text wraps, and with that the height.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    auto *top = new QHBoxLayout;
    top->setSpacing(logoGap);
    auto *logo = new QuelvarLogo(logoSize, false, this);
    top->addWidget(logo, 0, Qt::AlignTop);
    auto *text = new ThemedLabel(QString::fromUtf8(message), ColorRole::textPrimary,
                                 Fonts::style(TextStyle::body, QFont::DemiBold), this);
    text->setObjectName(QStringLiteral("startWait.message"));
    text->setWordWrap(true);
    text->setFixedWidth(messageWidth);
    top->addWidget(text, 0, Qt::AlignVCenter);
    layout->addLayout(top);

    auto *bottom = new QHBoxLayout;
    auto *indicator = new ActivityIndicator(ActivityIndicator::smallSide, this);
    indicator->setAccessibleName(QStringLiteral("Waiting"));
    bottom->addWidget(indicator, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    m_quit = new QPushButton(QStringLiteral("Quit"), this);
    m_quit->setObjectName(QStringLiteral("startWait.quit"));
    m_quit->setAccessibleDescription(QStringLiteral("Stops this start of Quelvar"));
    m_quit->setAutoDefault(true);
    m_quit->setDefault(true);
    connect(m_quit, &QPushButton::clicked, this, &StartWaitWindow::quitRequested);
    bottom->addWidget(m_quit);
    layout->addLayout(bottom);

    setFocusProxy(m_quit);
    m_quit->setFocus();

    // Shown before the theme controller has set the application's style:
    // the window and its button take it themselves (a widget's style does
    // not pass to its children).
    if (!qobject_cast<AppStyle *>(QApplication::style())) {
        // setStyle() takes no ownership, so the window becomes the style's parent. The window and
        // the button share this one object, and it goes when the window does.
        auto *style = new AppStyle;
        style->setParent(this);
        setStyle(style);
        m_quit->setStyle(style);
    }
}

// QDialog's handling of Escape and of a close event calls reject(), whose base version hides the
// dialog. That base call is left out on purpose: the dialog is still visible afterwards, so
// QDialog ignores the close event and the window stays.
void StartWaitWindow::reject()
{
    emit quitRequested();
}

} // namespace quelvar
