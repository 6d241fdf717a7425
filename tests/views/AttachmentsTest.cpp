/*
 * Drives the attachment path of a chat draft from end to end: images enter by paste or drop, show
 * as thumbnails in the composer's strip, go out with a prompt, and open in a preview from the
 * transcript. The tests send real key, mouse, wheel and drag events to the widgets, then compare
 * the session's draft text and draft attachments, which the paste, drop and strip code all share.
 * The fixture starts with a model that takes images and with three small PNG files on disk. A test
 * has to call showStack() before it uses input() or drop(), because both reach through the stack.
 * Drops are checked after a wait, while strip changes are checked at once.
 */
#include "ColourChecks.h"
#include "ComposerFixture.h"

#include "support/RecordingFileManager.h"
#include "views/chat/composer/CompletionMenus.h"
#include "views/chat/composer/ComposerStack.h"
#include "views/chat/controls/AttachmentStrip.h"
#include "views/chat/controls/ComposerControls.h"
#include "views/chat/controls/ComposerDrop.h"
#include "views/chat/controls/ThumbnailCache.h"
#include "views/transcript/AttachmentPreview.h"
#include "views/transcript/AttachmentThumbnails.h"
#include "views/transcript/TranscriptContext.h"
#include "views/transcript/TurnView.h"
#include "ShownToolTip.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// The composer of a chat screen (its stack, with the real paste and drop
// wiring) over a session whose model takes images, and image files to
// attach.
class AttachmentsTest : public ComposerFixture {
protected:
    // Runs before each test body, so a test that needs a text-only model has to switch image input
    // off itself.
    AttachmentsTest()
    {
        setImageInput(true);
        for (const char *name : {"a.png", "b.png", "c.png"})
            images << writeImage(QString::fromUtf8(name), {30, 20});
    }
    // The stack goes first, so no composer is left to react when the clipboard changes. The
    // clipboard belongs to the whole process, and its contents would otherwise carry over into the
    // next test.
    ~AttachmentsTest() override
    {
        stack.reset();
        QApplication::clipboard()->clear();
    }

    // Replaces the app's model list with one model that has the session's own id, so the change
    // applies to the model the session is already using. It can be called while the stack is
    // showing. With `on` false the model still has capabilities, but the image flag in them is
    // left as it was constructed.
    void setImageInput(bool on)
    {
        BrenvaldiumModel model;
        model.id = session->modelID();
        model.capabilities = BrenvaldiumModel::Capabilities();
        if (on)
            model.capabilities->imageInput = BrenvaldiumModel::Capabilities::Flag{true};
        app->setModels({model});
    }

    // Writes a real PNG into the temporary directory and returns its file URL; a name used twice
    // overwrites the earlier file. A failed save is reported, but the URL is returned all the
    // same.
    QUrl writeImage(const QString &name, QSize size)
    {
        QImage image(size, QImage::Format_RGB32);
        // A QImage created from a size has uninitialised pixels, so it is filled before saving.
        image.fill(Qt::darkCyan);
        const QString path = dir.filePath(name);
        EXPECT_TRUE(image.save(path, "PNG"));
        return QUrl::fromLocalFile(path);
    }

    // Builds and activates a new stack, then gives the input up to two seconds to take the focus,
    // since the tests type into it. The wait's result is not checked here. A second call destroys
    // the previous stack, and references taken from it go with it.
    ComposerView &showStack()
    {
        stack = std::make_unique<ComposerStack>(session, *app);
        stack->resize(640, stack->sizeHint().height());
        stack->show();
        stack->activateWindow();
        ComposerView &view = stack->composer();
        waitUntil([&] { return view.input()->hasFocus(); }, 2000);
        return view;
    }
    // Dereferences the stack, so it is valid only after showStack().
    ComposerInput *input() { return stack->composer().input(); }

    // Text is set even when there are URLs, so a test can tell from the draft which of the two the
    // paste used. The clipboard takes ownership of the data, which is why it is not added to
    // `owned`.
    void setClipboard(const QList<QUrl> &urls, const QString &text)
    {
        auto *data = new QMimeData;
        if (!urls.isEmpty())
            data->setUrls(urls);
        data->setText(text);
        QApplication::clipboard()->setMimeData(data);
    }

    // Drags `data` over the field and drops it; answers whether the drag
    // was accepted and whether the drop was.
    struct DropResult {
        bool dragAccepted;
        // Read between the enter event and the drop, while the drag is still over the field.
        bool highlighted;
        bool dropAccepted;
    };
    // The events go to the viewport, because that is the widget of a scroll area that receives
    // drags. The drop is sent even when the enter event was refused, so the two answers are
    // independent. The data stays the caller's and is not deleted here.
    DropResult drop(QMimeData *data)
    {
        QWidget *target = input()->viewport();
        const QPoint at = target->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        DropResult result{enter.isAccepted(), stack->composer().drop()->isTargeted(), false};
        QDropEvent dropped(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        result.dropAccepted = dropped.isAccepted();
        return result;
    }
    // The returned pointer stays valid until the fixture is destroyed, so one test can make
    // several drops without freeing anything.
    QMimeData *urlData(const QList<QUrl> &urls)
    {
        auto *data = new QMimeData;
        data->setUrls(urls);
        owned.emplace_back(data);
        return data;
    }

    // Declared first and so destroyed last among these members; the directory and its files are
    // removed with it.
    QTemporaryDir dir;
    // File URLs of a.png, b.png and c.png, in that order; the tests pick them by index.
    QList<QUrl> images;
    std::unique_ptr<ComposerStack> stack;
    // Drag data made by the tests, since sending a drop event does not take ownership of it.
    std::vector<std::unique_ptr<QMimeData>> owned;
};

// The first clipboard holds both the image's URL and its path as text, so an empty draft after the
// paste proves that the image was taken and the text was not.
TEST_F(AttachmentsTest, PasteAttachesImagesOnceAndOtherwisePastesText)
{
    showStack();
    setClipboard({images[0]}, images[0].toLocalFile());
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(session->draftAttachments(), QList<QUrl>{images[0]});
    EXPECT_EQ(session->draft(), QString());

    // The same image again: nothing added, the key swallowed, no text.
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(session->draftAttachments(), QList<QUrl>{images[0]});
    EXPECT_EQ(session->draft(), QString());

    // Text alone pastes text.
    setClipboard({}, QStringLiteral("plain words"));
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(session->draft(), QStringLiteral("plain words"));
    EXPECT_EQ(session->draftAttachments().size(), 1);

    // A model without image input: the image's text is pasted instead.
    session->setDraft(QString());
    // The image attached earlier stays in the draft. The next paste uses images[1], which is not
    // attached yet, so the count staying at 1 cannot be put down to the duplicate rule.
    setImageInput(false);
    setClipboard({images[1]}, QStringLiteral("as text"));
    QTest::keyClick(input(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(session->draft(), QStringLiteral("as text"));
    EXPECT_EQ(session->draftAttachments().size(), 1);
}

TEST_F(AttachmentsTest, DropsAttachEachImageOnceAndOnlyForImageModels)
{
    showStack();
    // Twice in one drop, with a folder and a text file: the image once.
    QFile text(dir.filePath(QStringLiteral("notes.txt")));
    // The file is written and closed before the drop, so what is dropped is a real, readable file
    // that is not an image.
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("hello");
    text.close();
    const DropResult first = drop(urlData({images[0], QUrl::fromLocalFile(dir.path()),
                                           QUrl::fromLocalFile(text.fileName()), images[0]}));
    EXPECT_TRUE(first.dragAccepted);
    EXPECT_TRUE(first.highlighted);
    EXPECT_TRUE(first.dropAccepted);
    // The highlight has to end with the drop itself, with no drag-leave event sent.
    EXPECT_FALSE(stack->composer().drop()->isTargeted());
    // The attachment may arrive after the drop event has returned, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return !session->draftAttachments().isEmpty(); }));

    // A folder alone is accepted and attaches nothing; the same file again adds nothing.
    EXPECT_TRUE(drop(urlData({QUrl::fromLocalFile(dir.path())})).dropAccepted);
    EXPECT_TRUE(drop(urlData({images[0]})).dropAccepted);
    // A new image comes last to give the wait below something to see: the folder and the repeat
    // add nothing, so the size goes from 1 to 2 only through this drop.
    EXPECT_TRUE(drop(urlData({images[1]})).dropAccepted);
    ASSERT_TRUE(waitUntil([&] { return session->draftAttachments().size() == 2; }));
    // Leaves time for a late extra attachment to turn up before the exact list is compared.
    QTest::qWait(50);
    EXPECT_EQ(session->draftAttachments(), (QList<QUrl>{images[0], images[1]}));

    // A model without image input: refused, no highlight, nothing attached.
    setImageInput(false);
    // images[2] has not been attached before, so the count staying at 2 comes from the refusal and
    // not from the duplicate rule.
    const DropResult refused = drop(urlData({images[2]}));
    EXPECT_FALSE(refused.dragAccepted);
    EXPECT_FALSE(refused.highlighted);
    EXPECT_FALSE(refused.dropAccepted);
    QTest::qWait(50);
    EXPECT_EQ(session->draftAttachments().size(), 2);

    // Plain text still drops into the field as text.
    auto *words = new QMimeData;
    words->setText(QStringLiteral("dropped words"));
    owned.emplace_back(words);
    drop(words);
    EXPECT_TRUE(session->draft().contains(QStringLiteral("dropped words")));
}

// A URL that is not a local file has to end up in the draft as text, whether or not the drag also
// carries it as plain text and whatever the model takes.
TEST_F(AttachmentsTest, AWebLinkDropsAsTextForEveryModel)
{
    showStack();
    const QUrl link(QStringLiteral("https://example.com/docs?page=2"));
    struct Case {
        const char *name;
        bool imageModel;
        bool withText; // a browser's drag also carries the link as plain text
    };
    for (const Case &c : {Case{"link, image model", true, false}, Case{"link and text, image model", true, true},
                          Case{"link, text-only model", false, false}}) {
        SCOPED_TRACE(c.name);
        setImageInput(c.imageModel);
        // The three cases share one stack and session, so each has to start from an empty draft
        // for the equality check below.
        session->setDraft(QString());
        QMimeData *data = urlData({link});
        if (c.withText)
            data->setText(link.toString());
        const DropResult result = drop(data);
        EXPECT_TRUE(result.dropAccepted);
        EXPECT_FALSE(result.highlighted) << "no drop hint for what will not attach";
        // Compares the whole draft, so a link inserted twice, once from the URL and once from the
        // text, would fail.
        EXPECT_EQ(session->draft(), link.toString());
        QTest::qWait(50);
        EXPECT_TRUE(session->draftAttachments().isEmpty());
    }
}

TEST_F(AttachmentsTest, AnOrdinaryWheelScrollsTheStripSideways)
{
    QList<QUrl> many;
    for (int i = 0; i < 30; ++i)
        many << writeImage(QStringLiteral("shot-%1.png").arg(i), {30, 20});
    // Set before the stack exists, so the strip has to pick up a draft that already has
    // attachments when it is built.
    session->setDraftAttachments(many);
    AttachmentStrip *strip = showStack().attachmentStrip();
    ASSERT_TRUE(strip->isVisible());
    QScrollBar *bar = strip->horizontalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "thirty thumbnails are wider than the composer";
    // Sends one wheel event without a pixel delta or scroll phase, as an ordinary mouse wheel
    // does, and answers whether the strip took it. Angles are in eighths of a degree, so 120 is
    // one 15-degree notch.
    const auto wheel = [&](QPoint angle) {
        const QPointF at = strip->viewport()->rect().center();
        QWheelEvent event(at, strip->viewport()->mapToGlobal(at), QPoint(), angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(strip->viewport(), &event);
        return event.isAccepted();
    };
    // Turning the wheel towards the user moves on to later thumbnails, away
    // from the user back; a sideways wheel or trackpad does the same.
    EXPECT_TRUE(wheel({0, -120}));
    const int turned = bar->value();
    EXPECT_GT(turned, 0);
    EXPECT_TRUE(wheel({-120, 0}));
    EXPECT_GT(bar->value(), turned);
    while (bar->value() < bar->maximum())
        ASSERT_TRUE(wheel({0, -120}));
    // An unaccepted event is what lets Qt offer the wheel to the parent widget.
    EXPECT_FALSE(wheel({0, -120})) << "at the end the wheel goes on to the screen behind";
    wheel({0, 120});
    EXPECT_LT(bar->value(), bar->maximum());
}

TEST_F(AttachmentsTest, TheStripShowsTheDraftsImagesAndRemovesOne)
{
    ComposerView &view = showStack();
    AttachmentStrip *strip = view.attachmentStrip();
    EXPECT_FALSE(strip->isVisible());
    // The strip has to follow the session directly; nothing waits between this call and the
    // checks.
    session->setDraftAttachments(images);
    ASSERT_TRUE(strip->isVisible());
    ASSERT_EQ(strip->thumbs().size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(strip->thumbs()[i]->url(), images[i]);
    // repaint() paints immediately, where update() would wait for the event loop, so showsImage()
    // is asked after a real paint.
    strip->thumbs()[0]->repaint();
    EXPECT_TRUE(strip->thumbs()[0]->showsImage());

    QTest::mouseClick(strip->thumbs()[1]->removeButton(), Qt::LeftButton);
    EXPECT_EQ(session->draftAttachments(), (QList<QUrl>{images[0], images[2]}));
    // Removing takes the image off the draft only; the user's file stays on disk.
    EXPECT_TRUE(QFile::exists(images[1].toLocalFile()));
    // The list is read afresh for each click because the remaining thumbnails move up: a and c are
    // left, the first click removes a, and the second finds c at index 0.
    QTest::mouseClick(strip->thumbs()[0]->removeButton(), Qt::LeftButton);
    QTest::mouseClick(strip->thumbs()[0]->removeButton(), Qt::LeftButton);
    EXPECT_TRUE(session->draftAttachments().isEmpty());
    EXPECT_FALSE(strip->isVisible());

    // An unreadable file shows the placeholder and stays until removed.
    session->setDraftAttachments({QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone.png")))});
    strip->thumbs()[0]->repaint();
    EXPECT_FALSE(strip->thumbs()[0]->showsImage());
}

TEST_F(AttachmentsTest, TheThumbnailsAndTheMenusRowsLieOnTheirCardsSurface)
{
    ComposerView &view = showStack();
    session->setDraftAttachments(images);
    QTest::keyClicks(input(), QStringLiteral("/re"));
    SlashMenu &menu = stack->slashMenu();
    ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }));
    // The strip and the open menu change the height the stack asks for. The layout has to settle
    // before the positions below are computed, or they would point at the wrong pixels.
    stack->resize(640, stack->sizeHint().height());
    QApplication::processEvents();
    ASSERT_EQ(view.attachmentStrip()->thumbs().size(), 3);
    const AttachmentThumb *first = view.attachmentStrip()->thumbs().first();
    QWidget *rows = menu.scrollArea()->widget();
    // Places inside the cards where nothing but the card is drawn: between
    // two thumbnails, and beside the first row of the menu.
    const struct {
        const char *where;
        QWidget *card;
        // In the card's own coordinates and computed once for both schemes: 4 pixels past the
        // first thumbnail's right edge at half its height, and 3 pixels in from the right edge of
        // the rows, level with the first row's centre.
        QPoint at;
    } places[] = {
        {"between the first two thumbnails", &view, first->mapTo(&view, QPoint(first->width() + 4, first->height() / 2))},
        {"beside the menu's first row", &menu, rows->mapTo(&menu, QPoint(rows->width() - 3, menu.rowRect(0).center().y()))},
    };
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        ScopedScheme scoped(scheme);
        for (const auto &place : places) {
            SCOPED_TRACE(testing::Message() << place.where << (scheme == ColorScheme::dark ? ", dark" : ", light"));
            // Stops the test if the layout moved a point outside its card, where there would be no
            // pixel to read.
            ASSERT_TRUE(place.card->rect().contains(place.at));
            const QColor shown = place.card->grab().toImage().pixelColor(place.at);
            // name() gives the colour as #rrggbb, so alpha plays no part in the comparison.
            EXPECT_EQ(shown.name(), Theme::color(ColorRole::surface).name())
                << "the window's canvas is " << Theme::color(ColorRole::canvas).name().toStdString();
        }
    }
}

TEST_F(AttachmentsTest, TheRemoveButtonIsADarkDiscWithoutARimAndRingedWhileFocused)
{
    // On the dark card a light rim would stand out.
    ScopedScheme dark(ColorScheme::dark);
    ComposerView &view = showStack();
    session->setDraftAttachments({images[0]});
    ASSERT_EQ(view.attachmentStrip()->thumbs().size(), 1);
    QAbstractButton *remove = view.attachmentStrip()->thumbs().first()->removeButton();
    // The disc's edge, at the middle of each side.
    const int w = remove->width();
    const int h = remove->height();
    // A disc that fills the button touches its sides at these four points, so a rim would show
    // there first.
    const QList<QPoint> edge{{w / 2, 0}, {0, h / 2}, {w - 1, h / 2}, {w / 2, h - 1}};
    for (const bool focused : {false, true}) {
        SCOPED_TRACE(focused ? "focused" : "at rest");
        if (focused)
            remove->setFocus(Qt::TabFocusReason);
        else
            input()->setFocus(Qt::OtherFocusReason);
        // The loop visits the unfocused state first, and the picture is taken only once the focus
        // has really moved.
        ASSERT_TRUE(waitUntil([&] { return remove->hasFocus() == focused; }));
        const QImage image = remove->grab().toImage();
        // Behind the disc, in the button's corner.
        const int behind = qGray(image.pixel(0, 0));
        for (const QPoint &at : edge) {
            const QColor c = image.pixelColor(at);
            // The edge is judged only at rest, since a focus ring may be drawn there. Grey runs
            // from 0 to 255 and an edge pixel may be up to 48 lighter than the corner: over a
            // corner of 40, 88 passes and 89 fails.
            EXPECT_FALSE(!focused && qGray(c.rgb()) > behind + 48)
                << "a light rim at " << at.x() << "," << at.y() << ": " << c.name().toStdString() << " over "
                << behind;
        }
        // Checks both directions: the accent colour has to be present with the focus and absent
        // without it.
        EXPECT_EQ(holdsColour(image, Brand::accent()), focused) << "the focus ring";
    }
}

TEST_F(AttachmentsTest, APromptsImagesShowInItsBubbleAndOpenThePreview)
{
    ComposerView &view = showStack();
    session->setDraftAttachments(images);
    QTest::keyClicks(input(), QStringLiteral("what is this"));
    QTest::keyClick(input(), Qt::Key_Return);
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_TRUE(waitForIdle());
    std::shared_ptr<UserEntry> entry;
    // Keeps the last user entry found, which is the prompt just sent.
    for (const TimelineEntry &e : session->entries())
        if (const auto user = e.shared<UserEntry>())
            entry = user;
    ASSERT_TRUE(entry);
    // Sending moves the images from the draft to the prompt, so the strip has nothing left to
    // show.
    EXPECT_FALSE(view.attachmentStrip()->isVisible());

    // Holds plain pointers to the session and the app, and the bubble is given its address. Being
    // declared before the bubble, it is destroyed after it.
    TranscriptContext context;
    context.session = session.get();
    context.app = app.get();
    UserBubble bubble(entry, &context);
    bubble.resize(700, bubble.heightForWidth(700));
    bubble.show();
    const auto thumbs = bubble.attachmentRow()->findChildren<AttachmentThumbnail *>();
    ASSERT_EQ(thumbs.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(thumbs[i]->path(), images[i].toLocalFile());
        EXPECT_EQ(test::shownToolTip(thumbs[i]->toolTip()), images[i].fileName());
        EXPECT_TRUE(thumbs[i]->showsImage());
    }

    // The file deleted after caching: the thumbnail still shows, the preview says it is gone.
    ASSERT_TRUE(QFile::remove(images[0].toLocalFile()));
    // Paints again after the file is gone, so the picture can only come from what was kept
    // earlier.
    thumbs[0]->repaint();
    EXPECT_TRUE(thumbs[0]->showsImage());
    QTest::mouseClick(thumbs[0], Qt::LeftButton);
    auto *preview = bubble.findChild<AttachmentPreview *>();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(preview->showsImage());
    EXPECT_EQ(preview->imageLabel()->text(), AttachmentPreview::missingText);
    // The message is laid out whole: as tall as its text needs at its width.
    ASSERT_TRUE(waitUntil([&] { return preview->isVisible(); }));
    preview->layout()->activate();
    const QLabel *message = preview->imageLabel();
    EXPECT_GE(message->height(), message->heightForWidth(message->width()))
        << message->width() << " x " << message->height();
    EXPECT_FALSE(preview->openButton()->isEnabled());
    // The dialog may delete itself when it closes. The guarded pointer turns null in that case, so
    // the wait accepts either a hidden or a deleted dialog without touching freed memory.
    QPointer<AttachmentPreview> guard(preview);
    QTest::keyClick(preview, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return guard.isNull() || !guard->isVisible(); }));
}

TEST_F(AttachmentsTest, TheFallbackLabelAndThePreviewsViewerButton)
{
    // A file never cached and gone: a label, no tooltip, clicks ignored.
    AttachmentRow row({dir.filePath(QStringLiteral("never.png"))});
    row.show();
    AttachmentThumbnail *label = row.thumbnails().at(0);
    EXPECT_FALSE(label->showsImage());
    EXPECT_TRUE(label->toolTip().isEmpty());
    EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
    int previews = 0;
    QObject::connect(&row, &AttachmentRow::previewRequested, [&] { ++previews; });
    QTest::mouseClick(label, Qt::LeftButton);
    EXPECT_EQ(previews, 0);

    // Lives across the whole loop, so its list collects what was opened in all five cases.
    RecordingFileManager files;
    // A PNG goes to the viewer; a missing file, a folder named like an
    // image and a program are never handed on.
    const QString folder = dir.filePath(QStringLiteral("folder.png"));
    // A real directory whose name ends in .png, so the name alone cannot decide whether it counts
    // as an image.
    ASSERT_TRUE(QDir().mkpath(folder));
    const struct {
        QString path;
        // Also the expected answer for showsImage(): the viewer button is offered exactly when the
        // preview has a picture.
        bool enabled;
    } cases[] = {
        {images[1].toLocalFile(), true},
        {dir.filePath(QStringLiteral("missing.png")), false},
        {folder, false},
        {QStringLiteral("/bin/sh"), false},
        {dir.filePath(QStringLiteral("screenshot-of-the-settings-window-after-the-scheme-switch-%1.png")
                          .arg(QStringLiteral("x").repeated(80))),
         false},
    };
    for (const auto &c : cases) {
        AttachmentPreview preview(c.path);
        // The preview is on the stack here, so deleting itself on close would free memory that is
        // not on the heap.
        preview.setAttribute(Qt::WA_DeleteOnClose, false);
        EXPECT_EQ(preview.openButton()->isEnabled(), c.enabled) << c.path.toStdString();
        EXPECT_EQ(preview.showsImage(), c.enabled) << c.path.toStdString();
        // The name fits the header's width, however long; the whole name is its tooltip.
        preview.show();
        preview.layout()->activate();
        const ElidedLabel *name = preview.nameLabel();
        EXPECT_EQ(name->fullText(), QFileInfo(c.path).fileName());
        EXPECT_EQ(test::shownToolTip(name->toolTip()), QFileInfo(c.path).fileName());
        // Measures the text as displayed, after shortening; the last case, with 80 extra letters
        // in its name, is the one that puts this to the test.
        EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->contentsRect().width())
            << name->text().toStdString();
        preview.hide();
        if (c.enabled)
            QTest::mouseClick(preview.openButton(), Qt::LeftButton);
    }
    // Only enabled buttons are clicked, so one entry means that the PNG's path was handed on once
    // and unchanged.
    EXPECT_EQ(files.opened, QStringList{images[1].toLocalFile()});
}

} // namespace
