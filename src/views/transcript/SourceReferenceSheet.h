#pragma once

#include "core/SourceReference.h"
#include "views/transcript/SourcePreview.h"

#include <QCoroTask>
#include <QDialog>
#include <QImage>
#include <QPointer>

#include <optional>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace quelvar {

class DirectoryPreview;
class MarkdownText;
class SourceEmptyState;
class SourceTextView;

// The preview of a linked file or folder: numbered, coloured source text
// with the referenced lines tinted, rendered Markdown, an image, or the
// folder's listing. The file is read off the GUI thread, under a size cap.
// A folder item or a Markdown link opens a further sheet on top. Every
// sheet keeps to `rootFolder` (the session's working folder): nothing
// outside it opens.
class SourceReferenceSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr int preferredWidth = 1320;
    static constexpr int preferredHeight = 980;

    SourceReferenceSheet(const SourceReference &reference, const QString &rootFolder, QWidget *parent);

    // Opens a sheet window-modal over `parent`'s window; it deletes itself
    // when closed.
    static SourceReferenceSheet *present(const SourceReference &reference, const QString &rootFolder,
                                         QWidget *parent);

    const SourceReference &reference() const { return m_reference; }
    QString subtitle() const { return SourcePreview::subtitle(m_reference); }

    // Opens an item of the previewed folder on top; nothing when it is gone
    // or leads outside the root folder.
    void openDirectoryItem(const QUrl &url);
    // Opens a link of the previewed Markdown on top when it resolves to a
    // file or folder beside the previewed file or below; false otherwise.
    bool openLinkedFile(const QString &link);
    // The sheet opened on top, while it is open.
    SourceReferenceSheet *linkedSheet() const { return m_linked; }

    // What the body shows.
    enum class Body { loading, directory, markdown, source, image, failed };
    Body body() const;
    const std::optional<QString> &source() const { return m_source; }
    const std::optional<QString> &loadError() const { return m_loadError; }
    SourceTextView *sourceView() const { return m_sourceView; }
    DirectoryPreview *directoryPreview() const { return m_directory; }
    MarkdownText *markdownView() const { return m_markdown; }
    SourceEmptyState *failureView() const { return m_failure; }

    void done(int result) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *makeHeader();
    QCoro::Task<> loadFile(quint64 generation);
    void apply(SourcePreview::Loaded loaded);
    void fail(const QString &message);
    void openOnTop(const SourceReference &reference);

    SourceReference m_reference;
    QString m_rootFolder;
    quint64 m_generation = 0;
    std::optional<QString> m_source;
    QImage m_image;
    bool m_loadFailed = false;
    std::optional<QString> m_loadError;
    QPointer<SourceReferenceSheet> m_linked;

    QStackedWidget *m_body;
    QWidget *m_loading;
    DirectoryPreview *m_directory = nullptr;
    MarkdownText *m_markdown = nullptr;
    QWidget *m_markdownScroll = nullptr;
    SourceTextView *m_sourceView = nullptr;
    QWidget *m_imageView = nullptr;
    SourceEmptyState *m_failure = nullptr;
};

} // namespace quelvar
