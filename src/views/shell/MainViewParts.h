#pragma once

#include <QUuid>

#include <functional>
#include <memory>

class QWidget;

namespace quelvar {

class AppModel;
class AppUpdater;
class ChatSession;
class MenuCommands;

// What the main screen's views are built over: the application model, the
// update controller (may be null) and the menu commands (may be null), whose
// shortcuts the home view names.
struct ShellContext {
    AppModel &app;
    AppUpdater *updater = nullptr;
    MenuCommands *commands = nullptr;
};

// The screens the main view hosts but does not own the making of: the
// sidebar column, the page of the selected session and the command palette
// overlay. `standard()` gives the application's own; tests may hand others.
struct MainViewParts {
    // The sidebar column's content.
    std::function<QWidget *(const ShellContext &, QWidget *parent)> makeSidebar;
    // The detail page of one session, made afresh on each selection.
    std::function<QWidget *(const ShellContext &, const std::shared_ptr<ChatSession> &, QWidget *parent)>
        makeSessionPage;
    // The command palette over the whole main view; `dismiss` hides it.
    std::function<QWidget *(const ShellContext &, std::function<void()> dismiss, QWidget *parent)> makePalette;

    static MainViewParts standard();
};

} // namespace quelvar
