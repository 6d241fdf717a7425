/*
 * Checks that text from outside the application appears in tooltips character for character and is
 * not read as HTML. The fixture puts such text into a folder name, and the test puts it into the
 * goal, a queued message, an error and file paths. A table then pairs a way to fetch each tooltip
 * with the text the user should see. The entries run in order, several of them on one shared
 * session, and each is polled until its tooltip is not empty.
 */
#include "ChatViewFixture.h"
#include "ShownToolTip.h"

#include "core/Diff.h"
#include "core/TimelineEntries.h"
#include "support/Wait.h"
#include "views/changes/FileDiffRow.h"
#include "views/chat/ChatBanners.h"
#include "views/chat/ChatStrips.h"
#include "views/chat/StripParts.h"
#include "views/chat/controls/AttachmentStrip.h"
#include "views/shell/RepoCard.h"
#include "views/shell/SidebarListModel.h"
#include "views/shell/SidebarView.h"
#include "views/transcript/AttachmentThumbnails.h"
#include "views/transcript/FileChangeRow.h"

#include <QImage>
#include <QLabel>
#include <QTemporaryDir>

using namespace quelvar;
using Phase = RetryState::Phase;

namespace {

// Text from outside the application that HTML would change: an entity, a
// tag and quotes.
const QString outside = QStringLiteral("R&D <b>x</b> \"q\"");
// The same for a file or folder name, which cannot hold the slash of a
// closing tag.
const QString outsideName = QStringLiteral("R&D <b>x \"q\"");

// A chat screen whose repository folder, goal, queued message, error and
// files all carry the outside text.
class ToolTipTest : public test::ChatScreenFixture {
protected:
    ToolTipTest()
    {
        named = addFolder(outsideName);
        session = app->createSession(named, false, true);
        drainBackgroundWork();
    }

    // A small image whose file name is the outside text.
    QString image()
    {
        const QString path = images.filePath(outsideName + QStringLiteral(".png"));
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::red);
        picture.save(path, "PNG");
        return path;
    }
    // The tooltip of a strip's text, once the strip shows it.
    QString stripTip(const char *name)
    {
        // A strip that is not there yet gives an empty string, which the test takes as a sign to
        // keep waiting.
        const auto *text = view->strips()->findChild<ClampedText *>(QString::fromLatin1(name));
        return text ? text->toolTip() : QString();
    }

    Repository named;
    QTemporaryDir images;
};

} // namespace

TEST_F(ToolTipTest, OutsideTextIsShownLiterallyInEveryTooltip)
{
    show();
    SidebarView sidebar(*app, updater.get(), nullptr);
    sidebar.show();
    // The repository group's header row.
    const auto group = [&] {
        // Looked up on each call and not kept, because a plain model index may no longer be valid
        // once rows change.
        SidebarListModel *rows = sidebar.listModel();
        for (int i = 0; i < rows->rowCount(); ++i)
            if (rows->index(i).data(Qt::DisplayRole).toString() == outsideName)
                return rows->index(i);
        return QModelIndex();
    };
    ASSERT_TRUE(test::waitUntil([&] { return group().isValid(); }));
    session->setGoal(outside);
    session->enqueue(outside, {});

    struct Place {
        const char *name;
        std::function<QString()> toolTip;
        QString shown;
    };
    // Order matters here: the goal and queue tooltips are read before the recovery entry marks the
    // session as failed. Each function may run several times while it is polled, so it has to bear
    // repetition. The subtitle's expected text is worked out while this list is built, before any
    // of the functions runs.
    const QList<Place> places{
        {"the sidebar's repository group",
         [&] { return group().data(Qt::ToolTipRole).toString(); },
         QStringLiteral("Collapse ") + outsideName},
        {"the home screen's repository card", [&] { return RepoCard(named).toolTip(); }, named.path},
        {"a transcript attachment thumbnail", [&] { return AttachmentThumbnail(image()).toolTip(); },
         outsideName + QStringLiteral(".png")},
        {"a composer attachment thumbnail",
         [&] { return AttachmentThumb(QUrl::fromLocalFile(image())).toolTip(); },
         outsideName + QStringLiteral(".png")},
        {"a file-change row's path",
         [&] {
             FileChangeRow row(std::make_shared<FileChangeEntry>(
                 QStringLiteral("f1"), QList<FileChange>{{QStringLiteral("src/") + outside, QStringLiteral("add")}},
                 std::nullopt));
             // value(0) gives null for an empty list, so a row without labels yields an empty
             // string and not a bad access.
             return row.pathLabels().value(0) ? row.pathLabels()[0]->toolTip() : QString();
         },
         QStringLiteral("src/") + outside},
        {"a file diff row",
         [&] {
             FileDiff file;
             file.path = QStringLiteral("docs/") + outside;
             file.status = FileDiff::Status::added;
             return FileDiffRow(file, false, {}, {}).disclosureButton()->toolTip();
         },
         QStringLiteral("docs/") + outside},
        {"the goal banner", [&] { return stripTip("goal.text"); }, outside},
        {"a queued message", [&] { return stripTip("queue.text"); }, outside},
        {"the recovery banner",
         [&] {
             session->setStatus(SessionStatus::failed);
             session->setLastError(outside);
             RetryState retry;
             retry.phase = Phase::failed;
             session->setRetryState(retry);
             return stripTip("banner.message");
         },
         outside},
        {"the subtitle", [&] {
             const auto *subtitle = window->findChild<QLabel *>(QStringLiteral("chat.subtitle"));
             return subtitle ? subtitle->toolTip() : QString();
         },
         ChatView::subtitleFor(*session)},
    };
    for (const Place &place : places) {
        SCOPED_TRACE(place.name);
        QString tip;
        ASSERT_TRUE(test::waitUntil([&] {
            // Kept outside the lambda so that the check below uses the very text that ended the
            // wait.
            tip = place.toolTip();
            return !tip.isEmpty();
        }));
        // Qt shows a tooltip as rich text when it seems to hold a tag, so outside text set without
        // escaping would lose its tag and turn the x bold.
        EXPECT_EQ(test::shownToolTip(tip), place.shown);
    }
}
