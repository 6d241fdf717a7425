/*
 * Builds a dialog with a header above a stacked body and fills the body with one result: a folder
 * listing made at once, or a file read on a worker queue and then shown as Markdown, numbered
 * source, an image or a failure notice. The constructor starts the read through loadFile(), whose
 * result goes to apply(), which builds the matching page or calls fail(). A generation counter
 * ties a result to the load that asked for it, so a late one is discarded. Folder items and
 * Markdown links both end in openOnTop(), which stacks one further sheet on this one.
 */
#include "views/transcript/SourceReferenceSheet.h"

#include "core/BlockingWork.h"
#include "platform/FileManager.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/MarkdownText.h"
#include "views/components/SymbolIcon.h"
#include "views/components/RoleFill.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/DirectoryPreview.h"
#include "views/shell/ElidedLabel.h"
#include "views/transcript/SourceEmptyState.h"
#include "views/transcript/SourceTextView.h"

#include <QBuffer>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int headerPaddingH = 20;
constexpr int headerPaddingV = 12;
constexpr int headerSpacing = 10;
constexpr int headerSymbolSize = 18;
constexpr int markdownMarginH = 28;
constexpr int markdownMarginV = 22;
constexpr int imageMargin = 20;
constexpr int buttonSymbolSize = 13;

// An image scaled to fit its box, proportions kept, with a margin around.
class ImageView : public QWidget {
public:
    explicit ImageView(QWidget *parent) : QWidget(parent) { setObjectName(QStringLiteral("source-image")); }
    void setImage(const QImage &image)
    {
        m_image = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The view can be painted before it has been given an image; a null one has no size to
        // scale.
        if (m_image.isNull())
            return;
        const QRect box = rect().adjusted(imageMargin, imageMargin, -imageMargin, -imageMargin);
        QSize size = m_image.size();
        // Scaling goes both ways, so small images are enlarged too: a 100×50 image in a 400×400
        // box becomes 400×200, and the centring below then leaves 100 pixels above and below it.
        size.scale(box.size(), Qt::KeepAspectRatio);
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRect(box.topLeft() + QPoint((box.width() - size.width()) / 2, (box.height() - size.height()) / 2),
                          size),
                    m_image);
    }

private:
    QImage m_image;
};

// A header button with a symbol in the text colour.
class HeaderButton : public QPushButton {
public:
    HeaderButton(const QString &title, const QString &symbol, QWidget *parent) : QPushButton(title, parent)
    {
        // Push buttons in a QDialog are auto-default, so without this the Enter key could press
        // Reveal or Done.
        setAutoDefault(false);
        if (!symbol.isEmpty())
            setIcon(Symbols::tintedIcon(symbol, buttonSymbolSize, ColorRole::textPrimary));
    }
};

} // namespace

// The order matters: makeHeader() reads m_reference, and loadFile() switches m_body to m_loading
// before it first waits, so both widgets must exist by then.
SourceReferenceSheet::SourceReferenceSheet(const SourceReference &reference, const QString &rootFolder,
                                           QWidget *parent)
    : QDialog(parent), m_reference(reference), m_rootFolder(rootFolder)
{
    setObjectName(QStringLiteral("source-reference-sheet"));
    setAutoFillBackground(true); // the canvas, also when shown inside another widget
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QFileInfo(reference.fileURL.toLocalFile()).fileName());
    // Each side is limited by itself: with 1280×1000 available, the preferred 1320×980 becomes
    // 1280×980. Without a parent the dialog's own screen is used.
    QSize size(preferredWidth, preferredHeight);
    if (const QScreen *screen = parent ? parent->screen() : this->screen())
        size = size.boundedTo(screen->availableSize());
    resize(size);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeHeader());
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    m_body = new QStackedWidget(this);
    // The loading page stays in the stack for the sheet's whole life, and as the first page added
    // it is the current one until another is chosen.
    m_loading = new QWidget(m_body);
    auto *centre = new QVBoxLayout(m_loading);
    centre->addStretch();
    centre->addWidget(new ActivityIndicator(ActivityIndicator::smallSide, m_loading), 0, Qt::AlignCenter);
    centre->addStretch();
    m_body->addWidget(m_loading);
    layout->addWidget(m_body, 1);

    // A folder needs no read here, so its page is shown directly and the load state stays at its
    // defaults.
    if (reference.kind == SourceReference::Kind::directory) {
        m_directory = new DirectoryPreview(reference.fileURL, [this](const QUrl &url) { openDirectoryItem(url); },
                                           m_body);
        m_body->addWidget(m_directory);
        m_body->setCurrentWidget(m_directory);
    } else {
        // The counter goes from 0 to 1 before the call, so the number passed equals m_generation
        // until a close or a newer load raises it.
        loadFile(++m_generation);
    }
}

// Using the parent's top-level window makes the modality cover that whole window, even when
// `parent` is a small widget deep inside it. open() returns at once, and the sheet deletes itself
// on closing, so a caller that keeps the pointer needs a QPointer.
SourceReferenceSheet *SourceReferenceSheet::present(const SourceReference &reference, const QString &rootFolder,
                                                    QWidget *parent)
{
    auto *sheet = new SourceReferenceSheet(reference, rootFolder, parent ? parent->window() : nullptr);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->open();
    return sheet;
}

// Runs from the constructor and works from m_reference alone. The header is a child of the sheet,
// which owns it along with its labels and buttons.
QWidget *SourceReferenceSheet::makeHeader()
{
    auto *header = new RoleFill(ColorRole::surface, this);
    header->setObjectName(QStringLiteral("source-reference-sheet.header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(headerPaddingH, headerPaddingV, headerPaddingH, headerPaddingV);
    row->setSpacing(headerSpacing);

    const bool folder = m_reference.kind == SourceReference::Kind::directory;
    const QString symbol =
        folder ? QStringLiteral("folder") : QStringLiteral("chevron.left.forwardslash.chevron.right");
    row->addWidget(new SymbolIcon(symbol, headerSymbolSize, ColorRole::accent, header));

    const QString path = m_reference.fileURL.toLocalFile();
    auto *titles = new QVBoxLayout;
    titles->setSpacing(1);
    auto *name = new ThemedLabel(QFileInfo(path).fileName(), ColorRole::textPrimary,
                                 Fonts::style(TextStyle::body, QFont::DemiBold), header);
    name->setObjectName(QStringLiteral("source-reference-sheet.title"));
    titles->addWidget(name);
    auto *detail = new ElidedLabel(path + QStringLiteral(" · ") + subtitle(), ColorRole::textSecondary,
                                         Fonts::style(TextStyle::caption), header);
    detail->setObjectName(QStringLiteral("source-reference-sheet.subtitle"));
    titles->addWidget(detail);
    // The stretch gives spare width to the titles, while the buttons keep their natural size at
    // the right edge.
    row->addLayout(titles, 1);

    auto *reveal = new HeaderButton(QStringLiteral("Reveal"), QStringLiteral("folder"), header);
    reveal->setObjectName(QStringLiteral("source-reference-sheet.reveal"));
    reveal->setToolTip(QStringLiteral("Show in the file manager"));
    // `path` is a local, so it is captured by value to outlive this method.
    connect(reveal, &QPushButton::clicked, this, [path] { FileManager::shared().revealItem(path); });
    row->addWidget(reveal);
    auto *done = new HeaderButton(QStringLiteral("Done"), QString(), header);
    done->setObjectName(QStringLiteral("source-reference-sheet.done"));
    // reject() ends in the virtual done(), so this button also invalidates a read still under way.
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    row->addWidget(done);
    return header;
}

// Watches the Markdown viewport, on which apply() installs this filter. A viewport 800 pixels wide
// gives a prose width of 800 - 2 * 28 = 744, and the lower bound of 1 keeps a very narrow sheet
// from passing zero or less. The cast holds because apply() stores nothing but a QScrollArea in
// m_markdownScroll. The event still goes on to the base class, so the scroll area does its own
// resizing.
bool SourceReferenceSheet::eventFilter(QObject *watched, QEvent *event)
{
    // The Markdown is laid out for the width it is shown at.
    if (m_markdownScroll && m_markdown && event->type() == QEvent::Resize
        && watched == static_cast<QScrollArea *>(m_markdownScroll)->viewport())
        m_markdown->setProseWidth(std::max(1, static_cast<QResizeEvent *>(event)->size().width() - 2 * markdownMarginH));
    return QDialog::eventFilter(watched, event);
}

// accept(), reject() and closing the window pass through here. Deletion on close is deferred, so
// the sheet can still exist when a read returns; the raised counter is what stops apply() from
// building pages in a closed sheet.
void SourceReferenceSheet::done(int result)
{
    // A read still under way is dropped when it arrives.
    ++m_generation;
    QDialog::done(result);
}

// The state is derived from the page on display rather than stored, so it can't disagree with the
// screen. Page pointers start as null, and the second test in each condition keeps a page that was
// never built from counting as a match. A new kind of page needs a branch here, or it is reported
// as loading.
SourceReferenceSheet::Body SourceReferenceSheet::body() const
{
    QWidget *current = m_body->currentWidget();
    if (current == m_directory && m_directory)
        return Body::directory;
    if (current == m_markdownScroll && m_markdownScroll)
        return Body::markdown;
    if (current == m_sourceView && m_sourceView)
        return Body::source;
    if (current == m_imageView && m_imageView)
        return Body::image;
    if (current == m_failure && m_failure)
        return Body::failed;
    return Body::loading;
}

// Call it on the GUI thread with the current m_generation. What stands before the wait runs inside
// the call itself; the rest runs later, from the event loop.
QCoro::Task<> SourceReferenceSheet::loadFile(quint64 generation)
{
    // Results of an earlier load are cleared first, so that source() and loadError() report
    // nothing while the new read is running.
    m_source.reset();
    m_image = QImage();
    m_loadFailed = false;
    m_loadError.reset();
    m_body->setCurrentWidget(m_loading);
    // The job owns a copy of the reference, so the worker thread never touches the sheet.
    auto job = [reference = m_reference] { return SourcePreview::read(reference); };
    // An empty result means the sheet no longer exists, which is why the test below looks at
    // `loaded` before it reads the member m_generation. Swapping the two would read a destroyed
    // object.
    std::optional<SourcePreview::Loaded> loaded =
        co_await BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    // The sheet is gone, or a newer load started: the result is dropped.
    if (!loaded || generation != m_generation)
        co_return;
    apply(std::move(*loaded));
}

// Takes the result by value because its parts are moved into the views or, for image bytes, read
// in place. It builds a new page for each result and makes it current, so body() changes with it.
void SourceReferenceSheet::apply(SourcePreview::Loaded loaded)
{
    using Kind = SourcePreview::Loaded::Kind;
    switch (loaded.kind) {
    case Kind::failed:
        fail(loaded.message);
        return;
    case Kind::image: {
        // The buffer refers to loaded.bytes without owning them, which works because `loaded`
        // lives until this method returns. The reader opens the buffer itself.
        QBuffer buffer(&loaded.bytes);
        QImageReader reader(&buffer);
        // Decoding stays under the reader's allocation limit.
        const QImage image = reader.read();
        // Bytes arrive as an image merely because they were not text, so this is where other
        // binary files are found out and turned into a failure.
        if (image.isNull()) {
            fail(SourcePreview::notTextOrImageMessage);
            return;
        }
        m_image = image;
        auto *view = new ImageView(m_body);
        view->setImage(image);
        m_imageView = view;
        m_body->addWidget(view);
        m_body->setCurrentWidget(view);
        return;
    }
    case Kind::text:
        // The raw text is kept for Markdown and source alike, without the gutter that the source
        // view adds.
        m_source = loaded.text;
        if (!loaded.numbered) {
            // Markdown: rendered, never numbered.
            auto *scroll = new QScrollArea(m_body);
            scroll->setObjectName(QStringLiteral("source-markdown"));
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            auto *content = new QWidget;
            content->setAutoFillBackground(false);
            auto *column = new QVBoxLayout(content);
            column->setContentsMargins(markdownMarginH, markdownMarginV, markdownMarginH, markdownMarginV);
            m_markdown = new MarkdownText(content);
            m_markdown->setFillsAvailableWidth(true);
            // The viewport has no final size yet, so the sheet's width serves as a first estimate.
            // The event filter installed next corrects it once the scroll area is laid out.
            m_markdown->setProseWidth(std::max(1, width() - 2 * markdownMarginH));
            scroll->viewport()->installEventFilter(this);
            // The return value tells the Markdown view whether the link was handled here.
            m_markdown->onCodeReference = [this](const QString &link) { return openLinkedFile(link); };
            m_markdown->setText(loaded.text);
            column->addWidget(m_markdown);
            column->addStretch();
            // The content was created without a parent; the scroll area takes ownership of it
            // here.
            scroll->setWidget(content);
            scroll->viewport()->setAutoFillBackground(false);
            m_markdownScroll = scroll;
            m_body->addWidget(scroll);
            m_body->setCurrentWidget(scroll);
            return;
        }
        m_sourceView = new SourceTextView(m_body);
        // The numbered text and the document made from it travel together, since the colours are
        // offsets into that same text. The scroll to startLine is queued, so it runs after the
        // lines below have put the view in the stack and made it current.
        m_sourceView->setSource(std::move(*loaded.numbered), m_reference.startLine, std::move(loaded.document));
        m_body->addWidget(m_sourceView);
        m_body->setCurrentWidget(m_sourceView);
        return;
    }
}

// Serves both failed reads and bytes that don't decode as an image. loadError() returns the
// message exactly as given, even when it is empty, while the page falls back to a general
// sentence.
void SourceReferenceSheet::fail(const QString &message)
{
    m_loadFailed = true;
    m_loadError = message;
    m_failure = new SourceEmptyState(QStringLiteral("doc.questionmark"), QStringLiteral("Unable to render file"),
                                     m_body);
    m_failure->setObjectName(QStringLiteral("source-reference-sheet.failure"));
    m_failure->setDescription(message.isEmpty() ? SourcePreview::notTextOrImageMessage : message);
    m_body->addWidget(m_failure);
    m_body->setCurrentWidget(m_failure);
}

// The item is checked when it is opened, not when it was listed, because it may have been removed
// or replaced since.
void SourceReferenceSheet::openDirectoryItem(const QUrl &url)
{
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    if (!info.exists() || !SourcePreview::liesInside(path, m_rootFolder))
        return;
    SourceReference item;
    item.fileURL = url;
    // isDir() follows links, so a link to a folder opens as a listing. No start line is set, so a
    // file opens without a focused line.
    item.kind = info.isDir() ? SourceReference::Kind::directory : SourceReference::Kind::file;
    openOnTop(item);
}

// Relative links are resolved against the folder that holds the previewed file. True means that
// the link resolved, not that a sheet appeared: openOnTop() ignores the request while another
// sheet is open.
bool SourceReferenceSheet::openLinkedFile(const QString &link)
{
    const QString folder = QFileInfo(m_reference.fileURL.toLocalFile()).absolutePath();
    const std::optional<SourceReference> resolved = SourceReference::resolve(link, QUrl::fromLocalFile(folder));
    if (!resolved)
        return false;
    openOnTop(*resolved);
    return true;
}

// m_linked is a QPointer and turns null when the upper sheet is deleted, which allows the next
// one. Until then further requests are dropped, so a double activation opens one sheet. The new
// sheet inherits the root folder and is a child of this one, so it can't outlive it.
void SourceReferenceSheet::openOnTop(const SourceReference &reference)
{
    if (m_linked)
        return;
    auto *sheet = new SourceReferenceSheet(reference, m_rootFolder, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_linked = sheet;
    sheet->open();
}

} // namespace quelvar
