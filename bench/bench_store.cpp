// Persistence hot paths: a large session's snapshot encode and decode, and
// the store's save and load of many sessions, each beside the raw JSON and
// file cost of the same bytes.
#include "BenchSupport.h"

#include "core/Json.h"
#include "core/SessionSnapshot.h"
#include "core/Uuid.h"
#include "services/SessionStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <unistd.h>

#include <benchmark/benchmark.h>

using namespace quelvar;

namespace {

// Builds a repeatable text by stepping through the 14 vocabulary slots three at a time. As 3 and
// 14 share no factor, 14 words in a row use each slot once. `i * 7` modulo 14 is either 0 or 7, so
// even and odd `i` give two different texts per length: `sentence(0, 3)` takes slots 0, 3, 6 and
// gives "the writes atomically", `sentence(1, 3)` takes 7, 10, 13 and gives "and streams entries".
// The 14 must match the size of the array, and `i` must not be negative.
QString sentence(int i, int words)
{
    static const char *const vocabulary[] = {"the", "session", "store", "writes", "each", "file", "atomically",
                                             "and", "the", "agent", "streams", "deltas", "into", "entries"};
    QString out;
    for (int w = 0; w < words; ++w) {
        if (w)
            out += QLatin1Char(' ');
        out += QLatin1String(vocabulary[(i * 7 + w * 3) % 14]);
    }
    return out;
}

// A transcript of realistic shape: user prompts, reasoning, commands with
// output, file changes and long assistant answers.
SessionSnapshot makeSession(int entries)
{
    SessionSnapshot s;
    // The id is new on each call, so the sessions of one fixture stay distinct; title, repository,
    // model and times are the same in all of them.
    s.id = newUuid();
    s.title = QStringLiteral("Refactor the session store");
    s.repo = Repository::fromPath(QStringLiteral("/home/user/src/project"));
    s.modelID = QStringLiteral("provider/model-large");
    s.createdAt = Timestamp(800'000'000);
    s.usageTotal = 123'456;
    for (int i = 0; i < entries; ++i) {
        const QString id = QStringLiteral("item_%1").arg(i);
        // The five kinds take turns, so 10,000 entries hold 2,000 of each. One turn of five
        // carries 30 + 60 + 200 + 150 = 440 generated words, nearly half of them command output.
        switch (i % 5) {
        case 0:
            s.entries << EntrySnapshot::user(id, sentence(i, 30), std::nullopt, {});
            break;
        case 1:
            s.entries << EntrySnapshot::reasoning(id, sentence(i, 60));
            break;
        case 2:
            s.entries << EntrySnapshot::commandEntry(id, QStringLiteral("/bin/bash -lc 'rg -n session src'"),
                                                     sentence(i, 200), 0, QStringLiteral("completed"),
                                                     std::nullopt, 0);
            break;
        case 3:
            s.entries << EntrySnapshot::fileChange(
                id, {FileChange{QStringLiteral("src/file%1.cpp").arg(i), QStringLiteral("update")}},
                QStringLiteral("@@ -1,3 +1,4 @@\n-old line\n+new line\n context\n"));
            break;
        default:
            s.entries << EntrySnapshot::assistant(id, sentence(i, 150));
            break;
        }
    }
    return s;
}

void SnapshotEncode10kEntries(benchmark::State &state)
{
    const SessionSnapshot s = makeSession(10'000);
    // The size is known only once something has been encoded. Each round encodes the same
    // snapshot, so the last size stands for all of them in the throughput below.
    qint64 bytes = 0;
    for (auto _ : state) {
        auto data = encodeJsonBytes(s);
        bytes = data->size();
        benchmark::DoNotOptimize(data);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(SnapshotEncode10kEntries)->Unit(benchmark::kMillisecond);

void SnapshotDecode10kEntries(benchmark::State &state)
{
    // The input is encoded once, ahead of the loop, so only decoding is timed.
    const QByteArray data = *encodeJsonBytes(makeSession(10'000));
    for (auto _ : state) {
        auto s = decodeJsonBytes<SessionSnapshot>(data);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(SnapshotDecode10kEntries)->Unit(benchmark::kMillisecond);

void RawJsonEncodeDecodeSameBytes(benchmark::State &state)
{
    const QByteArray data = *encodeJsonBytes(makeSession(10'000));
    for (auto _ : state) {
        // One round parses and writes the document, so its time compares with the encode and
        // decode benchmarks added together, while the throughput counts the bytes once.
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        auto out = doc.toJson(QJsonDocument::Compact);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(RawJsonEncodeDecodeSameBytes)->Unit(benchmark::kMillisecond);

// Points the store at a temporary folder for as long as the fixture lives. The override belongs to
// the whole store, not to this object, so two fixtures must not overlap: the first to go would
// clear the other's override. The destructor clears it before `dir` is removed.
struct StoreFixture {
    QTemporaryDir dir;
    QList<SessionSnapshot> sessions;
    StoreFixture()
    {
        SessionStore::setRootOverrideForTesting(dir.path());
        for (int i = 0; i < 200; ++i)
            sessions << makeSession(1'000);
    }
    ~StoreFixture() { SessionStore::setRootOverrideForTesting(std::nullopt); }
};

void StoreSaveAll200Sessions(benchmark::State &state)
{
    StoreFixture f;
    // All rounds save the same snapshots to the same folder: the first finds it new, the later two
    // find what was saved before.
    for (auto _ : state)
        SessionStore::saveAll(f.sessions);
}
BENCHMARK(StoreSaveAll200Sessions)->Unit(benchmark::kMillisecond)->Iterations(3);

void StoreLoad200Sessions(benchmark::State &state)
{
    StoreFixture f;
    // The save happens once and outside the timing; each round then loads the same stored
    // sessions.
    SessionStore::saveAll(f.sessions);
    for (auto _ : state) {
        auto loaded = SessionStore::load();
        // Loading fewer sessions would pass for a faster load, so the run is marked as failed. The
        // number must follow the session count in `StoreFixture`.
        if (loaded.size() != 200)
            state.SkipWithError("not every session loaded");
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(StoreLoad200Sessions)->Unit(benchmark::kMillisecond)->Iterations(3);

// Takes its sessions and folder from `StoreFixture`, so the raw files are written on the same file
// system as the store's, and blob `i` is the JSON of session `i`. `f` must be declared first, as
// the constructor encodes its sessions.
struct RawFiles {
    StoreFixture f;
    QList<QByteArray> blobs;
    RawFiles()
    {
        for (const auto &s : f.sessions)
            blobs << *encodeJsonBytes(s);
    }
    QString path(qsizetype i) const { return f.dir.filePath(QStringLiteral("raw-%1.json").arg(i)); }
    void writeAll() const
    {
        for (qsizetype i = 0; i < blobs.size(); ++i) {
            QFile file(path(i));
            file.open(QIODevice::WriteOnly);
            file.write(blobs[i]);
            // `flush` hands Qt's own buffer to the system; without it `fsync` could miss bytes
            // that have not left the process.
            file.flush();
            ::fsync(file.handle());
        }
    }
};

// The same bytes written durably (fsync per file) without the store.
void RawWrite200Files(benchmark::State &state)
{
    RawFiles raw;
    for (auto _ : state)
        raw.writeAll();
}
BENCHMARK(RawWrite200Files)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same documents encoded as plain JSON and written durably: what a save
// costs without the store's records, check, backup and atomic replace.
void RawEncodeAndWrite200Files(benchmark::State &state)
{
    RawFiles raw;
    // The documents are parsed ahead of the loop, so a round pays only for turning them back into
    // text and for the writes.
    QList<QJsonDocument> documents;
    for (const QByteArray &blob : raw.blobs)
        documents << QJsonDocument::fromJson(blob);
    for (auto _ : state) {
        for (qsizetype i = 0; i < documents.size(); ++i) {
            QFile file(raw.path(i));
            file.open(QIODevice::WriteOnly);
            file.write(documents[i].toJson(QJsonDocument::Compact));
            file.flush();
            ::fsync(file.handle());
        }
    }
}
BENCHMARK(RawEncodeAndWrite200Files)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same files read and parsed as plain JSON documents.
void RawReadAndParse200Files(benchmark::State &state)
{
    RawFiles raw;
    // The files must exist before the first timed read. As they have just been written, the reads
    // are likely to come from the page cache, which leaves parsing as the larger part.
    raw.writeAll();
    for (auto _ : state) {
        for (qsizetype i = 0; i < raw.blobs.size(); ++i) {
            QFile file(raw.path(i));
            file.open(QIODevice::ReadOnly);
            auto doc = QJsonDocument::fromJson(file.readAll());
            benchmark::DoNotOptimize(doc);
        }
    }
}
BENCHMARK(RawReadAndParse200Files)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    return bench::runBenchmarks<QCoreApplication>(argc, argv);
}
