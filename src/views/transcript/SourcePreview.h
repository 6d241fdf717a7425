#pragma once

#include "core/SourceReference.h"
#include "views/transcript/SourceSyntax.h"

#include <QByteArray>
#include <QString>
#include <QTextDocument>

#include <functional>
#include <memory>
#include <optional>

namespace quelvar {

// Reading a previewed file and the texts the source reference sheet shows
// about it. Widget-free; read() blocks and runs off the GUI thread.
namespace SourcePreview {

// The largest file shown.
inline constexpr qint64 sizeCap = 8 * 1024 * 1024;

inline const QString tooLargeMessage = QStringLiteral(
    "This preview is larger than 8 MB. Show it in the file manager to open it with a dedicated editor.");
inline const QString unreadableMessage = QStringLiteral("The file could not be read.");
inline const QString notTextOrImageMessage = QStringLiteral("This file is not readable as text or an image.");

// What one read gives.
struct Loaded {
    enum class Kind { text, image, failed };
    Kind kind = Kind::failed;
    QString text;       // text
    QByteArray bytes;   // image
    QString message;    // failed
    // text, not Markdown: the numbered text, made with the read, and a
    // plain-text document of it ready for the source view (moved to the
    // GUI thread).
    std::optional<SourceSyntax::FileText> numbered;
    std::shared_ptr<QTextDocument> document;
};

// Reads `reference`'s file: only a regular file (links followed), at most
// sizeCap bytes; valid UTF-8 is text, anything else image bytes. Markdown
// text is not numbered.
Loaded read(const SourceReference &reference);

// Called on the reading thread before each read (tests hold the read here).
std::function<void()> &readHook();

bool isMarkdown(const QUrl &fileURL);
// The focused lines of a reference: from startLine to endLine, or the one
// start line; none without a start.
std::optional<SourceSyntax::LineRange> focusedLines(const SourceReference &reference);
// "Folder", "Full file", "Line 12" or "Lines 12–20".
QString subtitle(const SourceReference &reference);

// Whether `path`, with every link resolved, is `folder` or lies inside it.
bool liesInside(const QString &path, const QString &folder);

} // namespace SourcePreview

} // namespace quelvar
