#pragma once

#include "core/SlashCommand.h"
#include "views/chat/composer/CompletionMenu.h"

#include <functional>

namespace quelvar {

class MentionController;
class SlashController;

// The slash-command list over the screen's slash controller: shown while it
// is open with rows; the pointer writes its highlight; a click calls
// `onPick` (the screen's acceptSlash).
class SlashMenu final : public CompletionMenu {
    Q_OBJECT
public:
    SlashMenu(SlashController &slash, std::function<void(const SlashCommand &)> onPick, QWidget *parent = nullptr);

    // A command's row: its symbol, "/name", its summary cut at the end, and
    // the badge of its origin (a prompt file's folder, or "prompt" for a
    // built-in template).
    static Row rowFor(const SlashCommand &command);

private:
    void refresh() override;

    SlashController &m_slash;
    std::vector<SlashCommand> m_commands;
};

// The "@" file list over the screen's mention controller, as SlashMenu.
class MentionMenu final : public CompletionMenu {
    Q_OBJECT
public:
    MentionMenu(MentionController &mention, std::function<void(const QString &)> onPick, QWidget *parent = nullptr);

    // A file's row: the file name, and the whole path shortened in the
    // middle.
    static Row rowFor(const QString &path);

private:
    void refresh() override;

    MentionController &m_mention;
};

} // namespace quelvar
