#pragma once

#include "support/Wait.h"

#include <QCoroTask>

#include <optional>

namespace quelvar::test {

namespace detail {
template <typename T>
QCoro::Task<> storeResult(QCoro::Task<T> task, std::optional<T> *out)
{
    *out = co_await std::move(task);
}
} // namespace detail

// Starts `task` and keeps the result in `*out` when it ends. (A coroutine
// lambda must not capture: its captures die with the lambda object.)
template <typename T>
void start(QCoro::Task<T> task, std::optional<T> *out)
{
    detail::storeResult(std::move(task), out);
}

// Runs the event loop until `task` ends (or `timeoutMs` pass) and returns its
// result; no value on time-out.
template <typename T>
std::optional<T> runTask(QCoro::Task<T> task, int timeoutMs = waitCeilingMs)
{
    std::optional<T> out;
    start(std::move(task), &out);
    waitUntil([&] { return out.has_value(); }, timeoutMs);
    return out;
}

} // namespace quelvar::test
