#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <QCoroTask>

#include <coroutine>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quelvar {

// A value handed whole from one thread to another and never used by both
// sides at once. It adds no synchronisation; it only says so at the call site.
template <typename T>
struct UncheckedSendable {
    T value;
};

template <typename T>
UncheckedSendable(T) -> UncheckedSendable<T>;

namespace detail {

// Runs `work` on `pool`, then resumes `handle` on the thread that called this
// (through that thread's event loop). A coroutine awaiting from inside another
// job, or from a thread without an event dispatcher, continues on the pool
// thread instead.
void submitBlockingJob(QThreadPool *pool, std::function<void()> work, std::coroutine_handle<> handle);

template <typename Fn>
class BlockingJobAwaiter {
public:
    using Result = std::invoke_result_t<Fn &>;

    BlockingJobAwaiter(QThreadPool *pool, Fn fn) : m_pool(pool), m_fn(std::move(fn)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        // The awaiter lives in the suspended coroutine's frame until the
        // resume, so the job may write its result straight into it.
        submitBlockingJob(m_pool, [this] {
            if constexpr (std::is_void_v<Result>)
                m_fn();
            else
                m_result.emplace(m_fn());
        }, handle);
    }

    Result await_resume()
    {
        if constexpr (!std::is_void_v<Result>)
            return std::move(*m_result);
    }

private:
    struct Nothing {};
    QThreadPool *m_pool;
    Fn m_fn;
    std::conditional_t<std::is_void_v<Result>, Nothing, std::optional<Result>> m_result;
};

template <typename R>
struct GuardedResult {
    using type = std::optional<R>;
};
template <>
struct GuardedResult<void> {
    using type = bool;
};

} // namespace detail

// The two long-lived pools that take blocking work (child processes, Git,
// file reads) off the GUI thread.
//
// - promptQueue(): serial, one thread, jobs start in submission order and
//   never overlap. It carries the Git work a turn and the arena depend on.
// - utilityQueue(): concurrent, for independent background work. It is wide
//   (jobs mostly wait on child processes and disks), so a few long Git jobs
//   never hold back the rest.
//
// Both are made on first use (thread-safe) and kept for the life of the
// process. A submitted job cannot be withdrawn.
class BlockingWork {
public:
    BlockingWork() = delete;

    static QThreadPool *promptQueue();
    static QThreadPool *utilityQueue();
    // A further pool for blocking work of one kind, at most `threads` jobs
    // at once, labelled with `suffix` after the application's identifier.
    // Never destroyed, as the two above: a job still running, or waiting,
    // never holds up the process's end. Make it once and keep it.
    static QThreadPool *makeQueue(const char *suffix, int threads);

    // The most threads the utility queue runs at once.
    static constexpr int utilityThreadLimit = 64;

    // Runs `work(i)` for every i in [0, count) and returns when all have
    // run. The calling thread takes indexes from a shared counter like the
    // helpers it starts on `pool`, and helpers are started only on threads
    // that are free at that moment: the call never waits for a job that has
    // not started, so it finishes when every thread of `pool` is busy, also
    // when the caller is itself one of them. When `work` throws, on any
    // thread, the indexes not yet taken are left out, the call waits for
    // every index already taken to finish and then rethrows the first
    // exception on the calling thread.
    static void forEachInParallel(qsizetype count, const std::function<void(qsizetype)> &work,
                                  QThreadPool *pool = QThreadPool::globalInstance());

    // Runs `fn` on `queue` and hands its result back to the awaiting
    // coroutine, which continues on its own thread (the GUI thread for a
    // GUI caller). `fn` must not throw; work that can fail says so in its
    // result. The caller is suspended, not blocked.
    //
    // g++ 12 destroys a temporary twice when it is built inside a co_await
    // expression: a closure that owns move-only values is made as a named
    // local first and moved in.
    template <typename Fn>
    static QCoro::Task<std::invoke_result_t<Fn &>> run(QThreadPool *queue, Fn fn)
    {
        co_return co_await detail::BlockingJobAwaiter<Fn>(queue, std::move(fn));
    }

    // As run(), for a coroutine that belongs to `owner`: when `owner` was
    // destroyed while the job ran, the job still runs to its end but the
    // result is dropped and the caller gets no value (false for a job that
    // returns nothing). The caller must then return without touching `owner`.
    // A null `owner` guards nothing.
    template <typename Fn>
    static QCoro::Task<typename detail::GuardedResult<std::invoke_result_t<Fn &>>::type>
    run(QThreadPool *queue, QObject *owner, Fn fn)
    {
        using Result = std::invoke_result_t<Fn &>;
        QPointer<QObject> guard(owner);
        const bool guarded = owner != nullptr;
        if constexpr (std::is_void_v<Result>) {
            co_await detail::BlockingJobAwaiter<Fn>(queue, std::move(fn));
            co_return !guarded || !guard.isNull();
        } else {
            Result result = co_await detail::BlockingJobAwaiter<Fn>(queue, std::move(fn));
            if (guarded && guard.isNull())
                co_return std::nullopt;
            co_return std::optional<Result>(std::move(result));
        }
    }
};

} // namespace quelvar
