#pragma once

#include "core/SlashCommand.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace quelvar::ComposerText {

// The command a draft starts with, once its name is complete (white space
// typed after it) and names a known command: the name as typed and the
// command found.
struct CommandToken {
    QString name;
    SlashCommand command;
};

// None while the slash word is still being typed, when the draft is no
// slash command, or when no command of `commands` has the name.
std::optional<CommandToken> commandToken(QStringView draft, const std::vector<SlashCommand> &commands);

// What the field shows: the draft, or with a command the text after "/name"
// and one white-space character (further white space stays).
QString fieldText(const QString &draft, const std::optional<CommandToken> &token);

// The draft a field value stands for: "/name " + value with a command, else
// the value.
QString draftFromField(const QString &value, const std::optional<CommandToken> &token);

// The field's hint while a command is recognised.
QString commandHint(const SlashCommand &command);

} // namespace quelvar::ComposerText
