#include "core/BlockingWork.h"
#include "services/Diagnostics.h"
#include "services/git/FilesInTheWay.h"
#include "services/git/GitFiles.h"
#include "services/git/GitService.h"
#include "services/git/GitTool.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <vector>

namespace quelvar::GitService {

namespace {

QString gitError(const Shell::Result &r, const QString &fallback)
{
    return Shell::detail({r.stderr, r.stdout}, fallback);
}

// The commit the working tree is compared with when no base is given: HEAD,
// or the empty tree in a repository that has no commit yet. Outside a work
// tree, Git's explanation instead.
struct DefaultBase {
    std::optional<QString> id;
    QString error;
};

DefaultBase defaultBase(const QString &folder)
{
    const Shell::Result head = GitTool::run(
        folder, {QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("--quiet"), QStringLiteral("HEAD")});
    const QString id = GitTool::trimmedOutput(head);
    if (head.status == 0 && !id.isEmpty())
        return {id, {}};
    const Shell::Result probe =
        GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("--is-inside-work-tree")});
    if (GitTool::trimmedOutput(probe) != QLatin1String("true"))
        return {std::nullopt, gitError(probe, QStringLiteral("The folder is not a Git work tree."))};
    // hash-object works out the empty tree in the repository's own hash.
    const Shell::Result empty = GitTool::run(
        folder, {QStringLiteral("hash-object"), QStringLiteral("-t"), QStringLiteral("tree"), QStringLiteral("/dev/null")});
    const QString tree = GitTool::trimmedOutput(empty);
    if (empty.status == 0 && !tree.isEmpty())
        return {tree, {}};
    return {std::nullopt, gitError(empty, QStringLiteral("Git could not read the repository."))};
}

struct Hunk {
    qsizetype start = 0; // index of the "@@" line
    qsizetype end = 0;   // one past the last line, trailing empty lines dropped
};

bool isNoNewlineMarker(const QString &line)
{
    return line.startsWith(QLatin1Char('\\'));
}

// The lines of a hunk as the diff parser lists them: markers left out.
QStringList comparableBody(const QStringList &lines, qsizetype from, qsizetype to)
{
    QStringList body;
    for (qsizetype i = from; i < to; ++i) {
        if (!isNoNewlineMarker(lines[i]))
            body << lines[i];
    }
    while (!body.isEmpty() && body.last().isEmpty())
        body.removeLast();
    return body;
}

bool applyPatch(const QString &folder, const QString &patch, const QStringList &mode)
{
    QStringList args{QStringLiteral("apply"), QStringLiteral("-R"), QStringLiteral("--whitespace=nowarn")};
    args << mode << QStringLiteral("-");
    GitTool::Options options;
    options.input = patch;
    return GitTool::run(folder, args, options).status == 0;
}

QString fileDiff(const QString &folder, const QString &path, bool staged)
{
    QStringList args{QStringLiteral("diff")};
    args << GitTool::diffFormatOptions();
    if (staged)
        args << QStringLiteral("--staged");
    args << QStringLiteral("--") << path;
    return GitTool::run(folder, args).stdout;
}

// One "/dev/null" diff per untracked file, in the files' order. Git runs once
// per file, so many new files are diffed a few at a time.
QStringList untrackedDiffs(const QString &folder, const QStringList &paths)
{
    const auto diffOne = [folder](const QString &path) {
        QStringList args{QStringLiteral("diff")};
        args << GitTool::diffFormatOptions() << QStringLiteral("--no-index") << QStringLiteral("--")
             << QStringLiteral("/dev/null") << path;
        // Status 1 means "differs"; a file that vanished meanwhile is left out.
        return GitTool::run(folder, args).stdout;
    };
    if (paths.size() <= 4) {
        QStringList out;
        for (const QString &path : paths)
            out << diffOne(path);
        return out;
    }
    static QThreadPool *const pool = [] {
        auto *p = new QThreadPool;
        p->setObjectName(QStringLiteral("app.quelvar.git.untracked-diff"));
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 2, 8));
        return p;
    }();
    QStringList out(paths.size());
    QString *const diffs = out.data();
    BlockingWork::forEachInParallel(paths.size(), [&](qsizetype i) { diffs[i] = diffOne(paths[i]); }, pool);
    return out;
}

} // namespace

DiffText loadFullDiff(const QString &folder, const std::optional<QString> &base)
{
    DiffText out;
    std::optional<QString> against = base;
    if (!against) {
        DefaultBase found = defaultBase(folder);
        if (!found.id) {
            out.ok = false;
            out.error = found.error;
            return out;
        }
        against = found.id;
    }

    QStringList args{QStringLiteral("diff")};
    args << GitTool::diffFormatOptions() << QStringLiteral("--end-of-options") << *against << QStringLiteral("--");
    const Shell::Result tracked = GitTool::run(folder, args);
    if (tracked.status != 0) {
        out.ok = false;
        out.error = gitError(tracked, QStringLiteral("Git could not compare the working tree."));
        return out;
    }
    out.text = tracked.stdout;

    const Shell::Result others = GitTool::run(folder, {QStringLiteral("ls-files"), QStringLiteral("--others"),
                                                       QStringLiteral("--exclude-standard"), QStringLiteral("-z")});
    if (others.status != 0) {
        out.ok = false;
        out.error = gitError(others, QStringLiteral("Git could not list the untracked files."));
        return out;
    }
    // A nested repository is listed as its folder ("sub/"): it has no
    // content of its own to show.
    QStringList untracked = GitTool::nulSeparated(others.stdout);
    untracked.removeIf([](const QString &path) { return path.endsWith(QLatin1Char('/')); });
    for (const QString &part : untrackedDiffs(folder, untracked)) {
        if (part.isEmpty())
            continue;
        if (!out.text.isEmpty() && !out.text.endsWith(QLatin1Char('\n')))
            out.text += QLatin1Char('\n');
        out.text += part;
    }
    return out;
}

QString fullDiff(const QString &folder, const std::optional<QString> &base)
{
    DiffText d = loadFullDiff(folder, base);
    return d.ok ? d.text : QString();
}

std::optional<QString> extractHunkPatch(const QString &diff, const QString &hunkHeader,
                                        const std::optional<QStringList> &hunkLines)
{
    const QStringList lines = diff.split(QLatin1Char('\n'));
    std::vector<Hunk> hunks;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith(QLatin1String("@@")))
            continue;
        if (!hunks.empty())
            hunks.back().end = i;
        hunks.push_back({i, lines.size()});
    }
    if (hunks.empty())
        return std::nullopt;
    for (Hunk &h : hunks) {
        while (h.end > h.start + 1 && lines[h.end - 1].isEmpty())
            --h.end;
    }

    const Hunk *chosen = nullptr;
    if (!hunkLines) {
        for (const Hunk &h : hunks) {
            if (lines[h.start] == hunkHeader) {
                chosen = &h;
                break;
            }
        }
    } else {
        QStringList wanted = comparableBody(*hunkLines, 0, hunkLines->size());
        if (!wanted.isEmpty() && wanted.first().startsWith(QLatin1String("@@")))
            wanted.removeFirst();
        std::vector<const Hunk *> sameText;
        for (const Hunk &h : hunks) {
            if (comparableBody(lines, h.start + 1, h.end) != wanted)
                continue;
            if (lines[h.start] == hunkHeader) {
                chosen = &h;
                break;
            }
            sameText.push_back(&h);
        }
        // Edits staged above a hunk move its line numbers between the diffs;
        // its text still identifies it when no other hunk has the same text.
        if (!chosen && sameText.size() == 1)
            chosen = sameText.front();
    }
    if (!chosen)
        return std::nullopt;

    QStringList patch = lines.mid(0, hunks.front().start);
    patch << lines.mid(chosen->start, chosen->end - chosen->start);
    return patch.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

bool revertHunk(const QString &folder, const QString &path, const QString &hunkHeader, const QStringList &hunkLines)
{
    // Unstaged: the hunk lies between the index and the working tree.
    if (const auto patch = extractHunkPatch(fileDiff(folder, path, false), hunkHeader, hunkLines)) {
        if (applyPatch(folder, *patch, {}))
            return true;
    }

    // Staged: the hunk lies between HEAD and the index. It is reversed in the
    // index and in the working tree, which may hold further unstaged edits of
    // the same file ("apply --index" would refuse such a file); both are
    // checked first so that either both change or neither does.
    const auto patch = extractHunkPatch(fileDiff(folder, path, true), hunkHeader, hunkLines);
    if (!patch)
        return false;
    const QStringList cached{QStringLiteral("--cached")};
    const QStringList check{QStringLiteral("--check")};
    if (!applyPatch(folder, *patch, cached + check) || !applyPatch(folder, *patch, check))
        return false;
    if (!applyPatch(folder, *patch, cached))
        return false;
    if (applyPatch(folder, *patch, {}))
        return true;
    // The working tree changed under us: put the index back as it was.
    GitTool::Options forward;
    forward.input = *patch;
    GitTool::run(folder, {QStringLiteral("apply"), QStringLiteral("--cached"), QStringLiteral("--whitespace=nowarn"),
                          QStringLiteral("-")},
                 forward);
    return false;
}

bool revertFile(const QString &folder, const QString &path, bool added, const std::optional<QString> &oldPath,
                QStringList *inTheWay)
{
    // The paths as Git names them: a name shown with replacement characters
    // goes back to the file it came from.
    const bool renamed = oldPath && *oldPath != path;
    const std::optional<QByteArray> file = detail::gitPathNamed(folder, path);
    const std::optional<QByteArray> oldFile =
        renamed ? detail::gitPathNamed(folder, *oldPath) : std::optional<QByteArray>();
    const std::optional<QByteArray> target = file ? detail::safeFilePath(folder, *file) : std::nullopt;
    if (!target || (renamed && (!oldFile || !detail::safeFilePath(folder, *oldFile)))) {
        Diagnostics::record(QStringLiteral("blocked unsafe git revert path"));
        return false;
    }
    // The file that comes back from HEAD replaces the changed file (and a
    // renamed file's new path, removed first), nothing else: no folder of the
    // user's own where it was, no file where its folder was, no submodule's
    // working tree, and no file at those paths other than the one the panel
    // shows (an ignored one, say, where HEAD's file was unstaged).
    std::optional<QStringList> blocking = QStringList();
    const auto unseen = [&](const QByteArray &path, bool untrackedShown, const QSet<QByteArray> &sameAs) {
        const std::optional<bool> answer = detail::unseenFileAt(folder, path, untrackedShown, sameAs);
        if (!answer)
            blocking.reset();
        else if (*answer && blocking)
            blocking->push_back(GitTool::displayPath(path));
    };
    if (renamed || !added) {
        const QByteArray back = renamed ? *oldFile : *file;
        const Shell::RawResult head = GitTool::runRaw(folder, {"ls-tree", "-z", "HEAD", "--", back});
        QList<detail::TreeWrite> writes = detail::modeListing(head.stdout);
        if (writes.isEmpty())
            writes.push_back({back, false});
        // "<mode> <type> <blob>\t<path>": the bytes the path gets back.
        QSet<QByteArray> headBlobs;
        for (const QByteArray &entry : GitTool::nulSeparated(head.stdout))
            headBlobs.insert(entry.left(entry.indexOf('\t')).split(' ').value(2));
        blocking = detail::inTheWayOfWrites(folder, writes, {back, *file});
        unseen(back, false, headBlobs);
        if (renamed)
            unseen(*file, false, {});
    } else {
        // An added file goes: an untracked one the panel lists, never an
        // ignored one it does not.
        unseen(*file, true, {});
    }
    if (!blocking || !blocking->isEmpty()) {
        Diagnostics::record(QStringLiteral("refused a revert that would replace files Git does not track"));
        if (inTheWay && blocking) {
            blocking->removeDuplicates();
            blocking->sort();
            *inTheWay = *blocking;
        }
        return false;
    }
    if (renamed) {
        // The new path goes as an added file would; the old one comes back
        // from HEAD.
        GitTool::runRaw(folder, {"restore", "--staged", "--", *file});
        const detail::Removal removal = detail::removeSingleFile(*target);
        const Shell::RawResult restored =
            GitTool::runRaw(folder, {"restore", "--staged", "--worktree", "--source=HEAD", "--", *oldFile});
        return removal == detail::Removal::removed && restored.status == 0;
    }
    if (!added) {
        const Shell::RawResult r =
            GitTool::runRaw(folder, {"restore", "--staged", "--worktree", "--source=HEAD", "--", *file});
        return r.status == 0;
    }
    GitTool::runRaw(folder, {"restore", "--staged", "--", *file});
    // A file that is already gone was not removed by this revert: the caller
    // reports that rather than showing a revert that did nothing.
    if (detail::removeSingleFile(*target) != detail::Removal::removed) {
        Diagnostics::record(QStringLiteral("failed to remove reverted added file"));
        return false;
    }
    return true;
}

} // namespace quelvar::GitService
