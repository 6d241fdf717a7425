/*
 * Supplies the stock factories for the sidebar, the session page and the palette, each passing on
 * the parent it is given. The lambdas capture nothing, so the returned parts can be copied and
 * kept freely.
 */
#include "views/shell/MainViewParts.h"

#include "views/palette/CommandPaletteOverlay.h"
#include "views/shell/SessionPagePlaceholder.h"
#include "views/shell/SidebarView.h"

namespace quelvar {

MainViewParts MainViewParts::standard()
{
    MainViewParts parts;
    parts.makeSidebar = [](const ShellContext &context, QWidget *parent) -> QWidget * {
        return new SidebarView(context.app, context.updater, context.commands, parent);
    };
    parts.makeSessionPage = [](const ShellContext &, const std::shared_ptr<ChatSession> &session,
                               QWidget *parent) -> QWidget * { return new SessionPagePlaceholder(session, parent); };
    // `dismiss` arrives by value, so it can be moved on into the overlay.
    parts.makePalette = [](const ShellContext &context, std::function<void()> dismiss, QWidget *parent) -> QWidget * {
        return new CommandPaletteOverlay(context, std::move(dismiss), parent);
    };
    return parts;
}

} // namespace quelvar
