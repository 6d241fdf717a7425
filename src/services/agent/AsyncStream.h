#pragma once

#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <coroutine>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quelvar {

namespace detail {

// Lives on the consuming thread: posted resumptions of a waiting next() run
// through it, and wake() tells an armed consumer that values or the end have
// arrived.
class StreamNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void wake();
};

} // namespace detail

// An ordered stream of values from producers on any thread to one consumer
// on the thread that made it, with an unbounded buffer: a slow consumer
// never blocks a producer.
//
// make() returns the consumer end (this object) and the producer end (a
// Continuation, copyable and thread-safe). The stream ends once: when a
// producer calls finish() (values already buffered are still delivered), or
// when the consumer calls cancel() or destroys its end (buffered values are
// dropped). Values yielded after the end are discarded. The termination
// handler runs exactly once, on the thread that ended the stream.
//
// The consumer reads with `while (auto v = co_await stream.next()) ...`, or
// connects to notifier()->wake(), calls armNotifier() and drains with
// tryNext() on each wake.
template <typename T>
class AsyncStream {
    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        bool ended = false;
        bool armed = false;                         // a wake() is wanted
        std::coroutine_handle<> waiter;             // a next() suspended for a value
        detail::StreamNotifier *notifier = nullptr; // null once the consumer end is gone

        // Under `mutex`: resumes the waiting next() and emits wake(), each
        // at most once, on the consumer's thread.
        void wakeConsumer()
        {
            if (!notifier)
                return;
            if (std::coroutine_handle<> h = std::exchange(waiter, nullptr))
                QMetaObject::invokeMethod(notifier, [h] { h.resume(); }, Qt::QueuedConnection);
            if (armed) {
                armed = false;
                QMetaObject::invokeMethod(
                    notifier, [n = notifier] { emit n->wake(); }, Qt::QueuedConnection);
            }
        }

        void end(bool dropBuffered)
        {
            std::function<void()> handler;
            {
                std::lock_guard lock(mutex);
                if (dropBuffered)
                    buffer.clear();
                if (ended)
                    return;
                ended = true;
                handler = std::move(onTermination);
                onTermination = nullptr;
                wakeConsumer();
            }
            if (handler)
                handler();
        }

        std::function<void()> onTermination;
    };

    // Suspends next() until a value or the end arrives.
    struct Arrival {
        State *state;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> h)
        {
            std::lock_guard lock(state->mutex);
            if (!state->buffer.empty() || state->ended || !state->notifier)
                return false;
            state->waiter = h;
            return true;
        }
        void await_resume() const noexcept {}
    };

public:
    // The producer end.
    class Continuation {
    public:
        Continuation() = default;

        // Appends a value; false (and the value is dropped) once the stream
        // has ended.
        bool yield(T value) const
        {
            if (!m_state)
                return false;
            std::lock_guard lock(m_state->mutex);
            if (m_state->ended)
                return false;
            m_state->buffer.push_back(std::move(value));
            m_state->wakeConsumer();
            return true;
        }

        // Ends the stream after the values already yielded.
        void finish() const
        {
            if (m_state)
                m_state->end(false);
        }

        // Sets the handler that runs when the stream ends; runs it at once
        // when the stream has already ended.
        void setOnTermination(std::function<void()> handler) const
        {
            if (!m_state || !handler)
                return;
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->ended) {
                    m_state->onTermination = std::move(handler);
                    return;
                }
            }
            handler();
        }

        bool isEnded() const
        {
            if (!m_state)
                return true;
            std::lock_guard lock(m_state->mutex);
            return m_state->ended;
        }

    private:
        friend class AsyncStream;
        std::shared_ptr<State> m_state;
    };

    static std::pair<AsyncStream, Continuation> make()
    {
        auto state = std::make_shared<State>();
        state->notifier = new detail::StreamNotifier;
        AsyncStream stream;
        stream.m_state = state;
        Continuation continuation;
        continuation.m_state = state;
        return {std::move(stream), std::move(continuation)};
    }

    // A stream that has ended without values.
    AsyncStream() = default;
    AsyncStream(AsyncStream &&other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
    AsyncStream &operator=(AsyncStream &&other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    AsyncStream(const AsyncStream &) = delete;
    AsyncStream &operator=(const AsyncStream &) = delete;
    ~AsyncStream() { release(); }

    // The next value, or no value once the stream has ended and its buffer
    // is drained. Suspends the calling coroutine while there is nothing yet.
    // Only one next() may wait at a time.
    QCoro::Task<std::optional<T>> next()
    {
        const std::shared_ptr<State> state = m_state; // the frame keeps the state alive
        if (!state)
            co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->buffer.empty()) {
                    T value = std::move(state->buffer.front());
                    state->buffer.pop_front();
                    co_return std::optional<T>(std::move(value));
                }
                if (state->ended || !state->notifier)
                    co_return std::nullopt;
            }
            co_await Arrival{state.get()};
        }
    }

    // The next buffered value, without waiting.
    std::optional<T> tryNext()
    {
        if (!m_state)
            return std::nullopt;
        std::lock_guard lock(m_state->mutex);
        if (m_state->buffer.empty())
            return std::nullopt;
        T value = std::move(m_state->buffer.front());
        m_state->buffer.pop_front();
        return value;
    }

    // True once the stream has ended and every value has been taken.
    bool atEnd() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->ended && m_state->buffer.empty();
    }

    // Ends the stream from the consumer's side, dropping buffered values.
    void cancel()
    {
        if (m_state)
            m_state->end(true);
    }

    // For a consumer that does not use next(): after armNotifier(), the
    // notifier emits wake() once (queued, on the consumer's thread) when a
    // value or the end is there; the consumer drains with tryNext() and arms
    // again.
    detail::StreamNotifier *notifier() const { return m_state ? m_state->notifier : nullptr; }
    void armNotifier()
    {
        if (!m_state)
            return;
        std::lock_guard lock(m_state->mutex);
        m_state->armed = true;
        if (!m_state->buffer.empty() || m_state->ended)
            m_state->wakeConsumer();
    }

private:
    void release()
    {
        if (!m_state)
            return;
        m_state->end(true);
        detail::StreamNotifier *notifier = nullptr;
        {
            std::lock_guard lock(m_state->mutex);
            notifier = std::exchange(m_state->notifier, nullptr);
        }
        // Later, so that a next() still waiting is resumed and returns first.
        if (notifier)
            notifier->deleteLater();
        m_state.reset();
    }

    std::shared_ptr<State> m_state;
};

} // namespace quelvar
