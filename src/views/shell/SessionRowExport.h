#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace quelvar {

class ChatSession;

// Asks the user where to save a file: a window-modal save dialog shown with
// open(). `done` receives the chosen path, or none when cancelled.
class SaveFileChooser {
public:
    virtual ~SaveFileChooser() = default;
    virtual void chooseSaveFile(QWidget *window, const QString &proposedName,
                                std::function<void(std::optional<QString>)> done) = 0;

    // The installed chooser, else the save dialog.
    static SaveFileChooser &shared();
    // Replaces the shared chooser (tests); null puts the dialog back.
    static void install(SaveFileChooser *chooser);
};

// The file name an export of a session titled `title` proposes: the title
// with every "/" made "-", then ".md".
QString proposedExportName(const QString &title);

// Writes `text` to `path` in UTF-8, replacing the file only once the whole
// text is written. On failure gives the reason.
std::optional<QString> writeTextFile(const QString &path, const QString &text);

// "Export Markdown…": asks for a file and writes the session's Markdown to
// it; a failed write is reported in a message over `window`.
void exportSessionMarkdown(const std::shared_ptr<ChatSession> &session, QWidget *window);

} // namespace quelvar
