#include "views/shell/MainView.h"

#include "state/AppModel.h"
#include "theme/Metrics.h"
#include "theme/Theme.h"
#include "views/shell/InAppNotifications.h"
#include "views/shell/MenuCommands.h"
#include "views/onboarding/FirstRunGuideView.h"
#include "views/shell/ChatDetailView.h"
#include "views/shell/Controls.h"
#include "views/components/ToolbarSlot.h"

#include <QApplication>
#include <QPainter>
#include <QSplitter>
#include <QVBoxLayout>

#include <utility>

namespace quelvar {

namespace {

// The sidebar column: opaque, in the window's canvas colour.
class SidebarColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Theme::color(ColorRole::canvas));
    }
};

// The line between the columns: one hairline in the border colour, so what
// spans the detail column (its toolbar, a banner) meets the sidebar's edge.
// The toolkit takes a few pixels either side of a handle this thin for the
// pointer, over the columns' edges, so it still drags easily.
class HairlineHandle : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(contentsRect(), Theme::color(ColorRole::border));
    }
};

class ColumnSplitter : public QSplitter {
public:
    using QSplitter::QSplitter;

protected:
    QSplitterHandle *createHandle() override { return new HairlineHandle(orientation(), this); }
};

} // namespace

MainView::MainView(const ShellContext &context, MainViewParts parts, QWidget *parent)
    : QWidget(parent), m_context(context), m_parts(std::move(parts)),
      m_splitter(new ColumnSplitter(Qt::Horizontal, this)),
      m_sidebarColumn(new SidebarColumn(m_splitter)), m_detailColumn(new QWidget(m_splitter)),
      m_detail(new ChatDetailView(context, m_parts.makeSessionPage, m_detailColumn))
{
    setObjectName(QStringLiteral("main-view"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_splitter);

    m_sidebarColumn->setObjectName(QStringLiteral("main-view.sidebar"));
    m_sidebarColumn->setMinimumWidth(sidebarMinimumWidth);
    m_sidebarColumn->setMaximumWidth(sidebarMaximumWidth);
    auto *sidebarLayout = new QVBoxLayout(m_sidebarColumn);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    if (m_parts.makeSidebar) {
        if (QWidget *sidebar = m_parts.makeSidebar(m_context, m_sidebarColumn))
            sidebarLayout->addWidget(sidebar);
    }

    m_detailColumn->setObjectName(QStringLiteral("main-view.detail"));
    auto *detailLayout = new QVBoxLayout(m_detailColumn);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    // The shown session's toolbar heads the detail column, above the guide.
    detailLayout->addWidget(new ToolbarSlot(m_detailColumn));
    detailLayout->addWidget(m_detail, 1);

    m_splitter->setHandleWidth(int(Metrics::hairline));
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({sidebarIdealWidth, 100000});

    connect(&m_context.app, &AppModel::firstRunGuideActiveChanged, this, &MainView::updateGuide);
    updateGuide();

    connect(&InAppNotifications::center(), &InAppNotifications::toggleCommandPalette, this,
            [this] { setPaletteShown(!m_paletteShown); });

    if (MenuCommands *commands = m_context.commands) {
        connect(commands, &MenuCommands::sidebarToggleRequested, this, &MainView::toggleSidebar);
        connect(this, &MainView::sidebarVisibleChanged, commands, &MenuCommands::setSidebarShown);
        commands->setSidebarShown(m_sidebarVisible);
    }
}

FirstRunGuideView *MainView::guide() const
{
    return m_guide;
}

void MainView::setSidebarVisible(bool visible)
{
    if (m_sidebarVisible == visible)
        return;
    m_sidebarVisible = visible;
    m_sidebarColumn->setVisible(visible);
    emit sidebarVisibleChanged(visible);
}

void MainView::updateGuide()
{
    const bool active = m_context.app.firstRunGuideActive();
    if (active && !m_guide) {
        m_guide = new FirstRunGuideView(m_context.app, m_detailColumn);
        static_cast<QVBoxLayout *>(m_detailColumn->layout())->insertWidget(1, m_guide);
        m_guide->show();
        // In from the top edge, fading in.
        animateIn(m_guide, m_guide->sizeHint().height());
    } else if (!active && m_guide) {
        // The guide may be switching itself off from inside its own button.
        // Out through the top edge, fading; the layout lets it go once deleted.
        m_guide->setEnabled(false);
        animateOutAndDelete(m_guide, Motion::fade, true);
        m_guide = nullptr;
    }
}

void MainView::setPaletteShown(bool shown)
{
    if (m_paletteShown == shown)
        return;
    m_paletteShown = shown;
    if (shown) {
        QWidget *focused = QApplication::focusWidget();
        m_focusBeforePalette = focused && focused->window() == window() ? focused : nullptr;
        if (m_parts.makePalette) {
            QPointer<MainView> self(this);
            m_palette = m_parts.makePalette(
                m_context,
                [self] {
                    if (self)
                        self->setPaletteShown(false);
                },
                this);
        }
        if (m_palette) {
            m_palette->setGeometry(rect());
            m_palette->raise();
            m_palette->show();
            m_palette->setFocus();
            animateIn(m_palette, 0, Motion::paletteFade);
        }
    } else if (m_palette) {
        // The focus goes back first: a disabled palette holding it would
        // hand it to the next widget in the chain, or to nobody.
        restoreFocusAfterPalette();
        // The palette may be dismissing itself from one of its own handlers.
        // Disabled, it takes no more input while it fades.
        m_palette->setEnabled(false);
        animateOutAndDelete(m_palette, Motion::paletteFade);
        m_palette = nullptr;
    }
    emit paletteShownChanged(shown);
}

void MainView::restoreFocusAfterPalette()
{
    QWidget *before = std::exchange(m_focusBeforePalette, nullptr);
    QWidget *focused = QApplication::focusWidget();
    // Only a focus the palette holds is given back: whatever took it
    // meanwhile keeps it.
    if (focused && focused != m_palette && !m_palette->isAncestorOf(focused))
        return;
    if (before && before->isVisible() && before->isEnabled())
        before->setFocus(Qt::OtherFocusReason);
}

void MainView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_wasShown)
        return;
    m_wasShown = true;
    // An empty catalog is always fetched; a filled one only when stale.
    m_context.app.refreshModelsIfNeeded(m_context.app.models().isEmpty());
}

void MainView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_palette)
        m_palette->setGeometry(rect());
}

} // namespace quelvar
