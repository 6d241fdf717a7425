#pragma once

#include <QHashFunctions>
#include <QtGlobal>

#include <optional>

namespace quelvar {

// Token counters as the agent reported them. An absent counter was not
// reported, which is not the same as 0. No arithmetic here: whoever needs a
// sum or a fallback computes it.
struct TokenUsage {
    std::optional<qint64> inputTokens;
    std::optional<qint64> outputTokens;
    std::optional<qint64> totalTokens;
    std::optional<qint64> cachedInputTokens;
    std::optional<qint64> reasoningOutputTokens;

    bool operator==(const TokenUsage &) const = default;
};

inline size_t qHash(const TokenUsage &u, size_t seed = 0) noexcept
{
    const auto h = [](const std::optional<qint64> &v) { return v ? ::qHash(*v) ^ 0x9e3779b9u : size_t(0); };
    return qHashMulti(seed, h(u.inputTokens), h(u.outputTokens), h(u.totalTokens), h(u.cachedInputTokens),
                      h(u.reasoningOutputTokens));
}

} // namespace quelvar
