#pragma once

#include "core/Clock.h"

#include <QCoroTask>
#include <QString>

#include <optional>

namespace quelvar {

class LanguageModel;

// Titles for new sessions: a provisional one at once, from the prompt's
// text, and a generated one from the on-device language model when there is
// one. Nothing leaves the machine.
namespace SessionTitler {

inline constexpr int promptCharacters = 1200;
inline constexpr int maxTitleLength = 48;
inline constexpr int maxTitleWords = 5;
inline constexpr int fallbackLength = 60;
inline constexpr auto generationLimit = std::chrono::seconds(10);

QString instructions();

QString provisionalTitle(const QString &prompt);
// No value when the model is unavailable, fails, takes more than ten
// seconds or answers nothing usable.
QCoro::Task<std::optional<QString>> aiTitle(QString prompt, LanguageModel *model = nullptr, Clock *clock = nullptr);

std::optional<QString> sanitize(const QString &reply, int maxLength);
QString compact(const QString &text, int maxWords);

} // namespace SessionTitler

} // namespace quelvar
