/*
 * Tests the three building blocks that carry agent output between threads: LineSplitter cuts byte
 * chunks into lines, AsyncStream passes values from a producer handle to one reader, and
 * SerialExecutor runs jobs in order. The splitter is fed directly, while the stream and executor
 * tests hand work to another thread and poll with waitUntil before checking results. A stream can
 * be ended from either side, and the tests pin down that its termination handler runs once
 * whichever side comes first.
 */
#include "services/agent/AsyncStream.h"
#include "services/agent/LineSplitter.h"
#include "services/agent/SerialExecutor.h"
#include "support/Wait.h"

#include <QList>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace quelvar;

namespace {

// ---------------------------------------------------------------------------
// Line splitting

QList<QByteArray> splitInChunks(const QList<QByteArray> &chunks, qsizetype cap, int *discards = nullptr)
{
    LineSplitter splitter(cap);
    QList<QByteArray> lines;
    // Building the array from pointer and size makes a deep copy, so the collected lines don't
    // depend on the buffer behind the callback's argument.
    const auto collect = [&](const QByteArray &line) { lines.append(QByteArray(line.constData(), line.size())); };
    for (const QByteArray &chunk : chunks) {
        const bool discarded = splitter.feed(chunk, collect);
        if (discards && discarded)
            ++*discards;
    }
    // Hands out a last line that has no line feed, such as "three without feed" below.
    splitter.finish(collect);
    return lines;
}

TEST(LineSplitter, SameLinesHoweverTheBytesAreChunked)
{
    const QByteArray stream("one\ntwo\r\n\n  \nthree without feed");
    const QList<QByteArray> expected{"one", "two\r", "", "  ", "three without feed"};
    EXPECT_EQ(splitInChunks({stream}, -1), expected);
    // Small sizes put the cuts in awkward places: with 2, the carriage return at index 7 and its
    // line feed at index 8 arrive in different chunks.
    for (qsizetype size : {1, 2, 3, 5, 7}) {
        QList<QByteArray> chunks;
        for (qsizetype i = 0; i < stream.size(); i += size)
            chunks.append(stream.mid(i, size));
        EXPECT_EQ(splitInChunks(chunks, -1), expected) << size;
    }
    EXPECT_EQ(splitInChunks({"a\n"}, -1), QList<QByteArray>({"a"}));
    // With no input, finish() must not invent an empty line.
    EXPECT_TRUE(splitInChunks({}, -1).isEmpty());
}

TEST(LineSplitter, CapDiscardsTheUnfinishedLineOnlyWhenItGrowsPast)
{
    int discards = 0;
    // Exactly at the cap the remainder stays and becomes a line.
    EXPECT_EQ(splitInChunks({"ab", "cd", "\nz"}, 4, &discards), QList<QByteArray>({"abcd", "z"}));
    EXPECT_EQ(discards, 0);

    // One byte more and everything held is dropped; the bytes after the
    // discard up to the next line feed form a line of their own.
    discards = 0;
    // Traced with a cap of 4: "ok" is delivered and "abc" held, "de" would make 5 bytes so all of
    // it goes, then "fg" and "next" come out as lines.
    EXPECT_EQ(splitInChunks({"ok\nabc", "de", "fg\nnext\n"}, 4, &discards), QList<QByteArray>({"ok", "fg", "next"}));
    EXPECT_EQ(discards, 1);

    // Complete lines inside one chunk are never capped.
    discards = 0;
    EXPECT_EQ(splitInChunks({"0123456789\nx"}, 4, &discards), QList<QByteArray>({"0123456789", "x"}));
    EXPECT_EQ(discards, 0);
}

// ---------------------------------------------------------------------------
// The event stream

using IntStream = AsyncStream<int>;

TEST(AsyncStream, DeliversValuesFromOtherThreadsInOrderThenEnds)
{
    auto [stream, producer] = IntStream::make();
    std::atomic<bool> terminated{false};
    // The worker thread is the one that calls finish(), hence the atomic flag.
    producer.setOnTermination([&] { terminated = true; });

    std::thread worker([producer = producer] {
        for (int i = 0; i < 2000; ++i)
            producer.yield(i);
        producer.finish();
        EXPECT_FALSE(producer.yield(-1)); // after the end: dropped
    });

    QList<int> received;
    bool done = false;
    auto readAll = [&]() -> QCoro::Task<> {
        // The loop tests the optional and not the number in it, so the first value, 0, doesn't end
        // the reading.
        while (auto v = co_await stream.next())
            received.append(*v);
        done = true;
    };
    // The coroutine uses the captures held in readAll, so the lambda has to stay alive until the
    // reader is done; a temporary lambda would leave them dangling.
    QCoro::Task<> reader = readAll();
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    worker.join();

    ASSERT_EQ(received.size(), 2000);
    for (int i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], i);
    EXPECT_TRUE(terminated);
    EXPECT_TRUE(stream.atEnd());
}

TEST(AsyncStream, ConsumerEndingItDropsWhatIsBufferedAndTerminatesOnce)
{
    int terminations = 0;
    // Declared outside the block so that the producer end outlives the stream and can be asked
    // about its state afterwards.
    IntStream::Continuation producer;
    {
        auto [stream, p] = IntStream::make();
        producer = p;
        producer.setOnTermination([&] { ++terminations; });
        producer.yield(1);
        producer.yield(2);
        EXPECT_EQ(stream.tryNext(), 1);
        stream.cancel();
        // The 2 was still buffered when cancel() ran, and it is gone.
        EXPECT_EQ(stream.tryNext(), std::nullopt);
        EXPECT_TRUE(stream.atEnd());
        EXPECT_FALSE(producer.yield(3));
        // Finishing after the cancel, and then destroying the stream at the end of the block, must
        // not run the handler again.
        producer.finish();
    }
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(producer.isEnded());

    // Dropping the consumer end is a cancel too, and a handler set after the
    // end runs at once.
    auto [stream, p] = IntStream::make();
    {
        IntStream gone = std::move(stream);
    }
    EXPECT_TRUE(p.isEnded());
    bool late = false;
    p.setOnTermination([&] { late = true; });
    EXPECT_TRUE(late);
}

TEST(AsyncStream, WaitingReaderWakesWhenTheConsumerEndIsDropped)
{
    auto [stream, producer] = IntStream::make();
    auto holder = std::make_unique<IntStream>(std::move(stream));
    bool done = false;
    // Starts with a value, so the final check proves that the reader was really handed nullopt.
    std::optional<int> last = 42;
    auto readOne = [&]() -> QCoro::Task<> {
        last = co_await holder->next();
        done = true;
    };
    QCoro::Task<> reader = readOne();
    EXPECT_FALSE(done);
    // The reader is suspended inside next() at this point; destroying the stream has to resume it,
    // or it would wait forever.
    holder.reset();
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(last, std::nullopt);
}

TEST(AsyncStream, ArmedNotifierWakesACallbackConsumer)
{
    auto [stream, producer] = IntStream::make();
    QList<int> received;
    bool ended = false;
    // Drain first, then test for the end, then arm again. Skipping the new arming would leave
    // later values unread, and a value that arrives between the last tryNext() and the arming
    // still has to cause a wake.
    QObject::connect(stream.notifier(), &detail::StreamNotifier::wake, [&, &s = stream] {
        while (auto v = s.tryNext())
            received.append(*v);
        if (s.atEnd())
            ended = true;
        else
            s.armNotifier();
    });
    stream.armNotifier();
    std::thread worker([p = producer] {
        for (int i = 0; i < 50; ++i)
            p.yield(i);
        p.finish();
    });
    ASSERT_TRUE(test::waitUntil([&] { return ended; }));
    worker.join();
    EXPECT_EQ(received.size(), 50);
    EXPECT_EQ(received.value(49), 49);
}

TEST(SerialExecutor, RunsJobsOneAtATimeInOrder)
{
    auto queue = SerialExecutor::create();
    std::mutex lock;
    QList<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        // The index is captured by value because the loop has moved on by the time a job runs.
        queue->async([&, i] {
            // The counter exceeds 1 only if a second job starts before the first has reached its
            // decrement.
            if (++running > 1)
                overlapped = true;
            {
                std::lock_guard guard(lock);
                order.append(i);
            }
            --running;
        });
    }
    queue.reset(); // queued jobs still run
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard guard(lock);
        return order.size() == 200;
    }));
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
}

} // namespace
