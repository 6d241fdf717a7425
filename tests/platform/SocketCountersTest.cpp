#include "platform/SocketCounters.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

using namespace quelvar;

namespace {

// A connected pair of TCP sockets on loopback: `sender` never blocks.
struct LoopbackPair {
    int sender = -1;
    int receiver = -1;

    LoopbackPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(listener, 1) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            ::close(listener);
            return;
        }
        sender = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            receiver = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        ::fcntl(sender, F_SETFL, ::fcntl(sender, F_GETFL) | O_NONBLOCK);
    }
    ~LoopbackPair()
    {
        ::close(sender);
        ::close(receiver);
    }
};

// The kernel's send queue, in the two counts it gives.
struct QueueCount {
    const char *name;
    std::optional<qint64> (*count)(qintptr);
};
const QueueCount queueCounts[] = {
    {"unacknowledged", SocketCounters::bytesUnacknowledged},
    {"unsent", SocketCounters::bytesUnsent},
};

} // namespace

// A peer that does not read leaves what was written in the kernel's queue,
// and, once its own buffer is full, unsent; once it has read everything,
// nothing is left there.
TEST(SocketCounters, TheSendQueueFollowsWhatThePeerHasNotTaken)
{
    for (const QueueCount &queue : queueCounts) {
        SCOPED_TRACE(queue.name);
        LoopbackPair pair;
        ASSERT_GE(pair.receiver, 0);
        EXPECT_EQ(queue.count(pair.sender), 0);

        // Written until the kernel takes no more: the peer's buffer is full
        // and the rest waits on the sender's side.
        const std::vector<char> chunk(64 * 1024, 'x');
        qint64 written = 0;
        for (;;) {
            const ssize_t n = ::write(pair.sender, chunk.data(), chunk.size());
            if (n <= 0)
                break;
            written += n;
        }
        ASSERT_GT(written, 0);
        const auto held = queue.count(pair.sender);
        ASSERT_TRUE(held);
        EXPECT_GT(*held, 0);
        EXPECT_LE(*held, written);

        // The peer reads it all; acknowledgements come back within moments.
        std::vector<char> buffer(256 * 1024);
        qint64 read = 0;
        while (read < written) {
            const ssize_t n = ::read(pair.receiver, buffer.data(), buffer.size());
            ASSERT_GT(n, 0);
            read += n;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (queue.count(pair.sender).value_or(-1) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(queue.count(pair.sender), 0);
    }
}

// Bytes the kernel has sent but the peer has not acknowledged are
// unacknowledged and not unsent: a filter on the peer's socket drops every
// segment it receives, so what was sent stays unacknowledged until the
// filter goes and a retransmission gets through.
TEST(SocketCounters, BytesSentButNotAcknowledgedAreNotUnsent)
{
    LoopbackPair pair;
    ASSERT_GE(pair.receiver, 0);
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog program{1, dropAll};
    ASSERT_EQ(::setsockopt(pair.receiver, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
    const int noDelay = 1;
    ::setsockopt(pair.sender, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

    const std::vector<char> bytes(1000, 'x');
    ASSERT_EQ(::write(pair.sender, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    const auto until = [](const std::function<bool()> &done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    until([&] { return SocketCounters::bytesUnsent(pair.sender) == 0; });
    EXPECT_EQ(SocketCounters::bytesUnsent(pair.sender), 0) << "the bytes were never sent";
    EXPECT_EQ(SocketCounters::bytesUnacknowledged(pair.sender), qint64(bytes.size()));

    // Without the filter the next retransmission is acknowledged.
    const int none = 0;
    ASSERT_EQ(::setsockopt(pair.receiver, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none), 0);
    until([&] { return SocketCounters::bytesUnacknowledged(pair.sender) == 0; });
    EXPECT_EQ(SocketCounters::bytesUnacknowledged(pair.sender), 0);
    EXPECT_EQ(SocketCounters::bytesUnsent(pair.sender), 0);
}

TEST(SocketCounters, NoCountForWhatIsNotASocket)
{
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    for (const QueueCount &queue : queueCounts) {
        SCOPED_TRACE(queue.name);
        EXPECT_FALSE(queue.count(-1));
        EXPECT_FALSE(queue.count(pipe[1]));
    }
    ::close(pipe[0]);
    ::close(pipe[1]);
}
