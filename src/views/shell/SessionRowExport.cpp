#include "views/shell/SessionRowExport.h"

#include "state/ChatSession.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QSaveFile>

namespace quelvar {

namespace {

// Not owned: whoever installs a chooser keeps it alive until another one, or null, takes its
// place.
SaveFileChooser *installed = nullptr;

class DialogChooser final : public SaveFileChooser {
public:
    void chooseSaveFile(QWidget *window, const QString &proposedName,
                        std::function<void(std::optional<QString>)> done) override
    {
        auto *dialog = new QFileDialog(window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->selectFile(proposedName);
        // Shared by both connections, so it outlives this function: fileSelected fills it and
        // finished hands it on.
        auto chosen = std::make_shared<std::optional<QString>>();
        QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                         [chosen](const QString &path) { *chosen = path; });
        QObject::connect(dialog, &QDialog::finished, dialog, [chosen, done = std::move(done)](int result) {
            done(result == QDialog::Accepted ? *chosen : std::nullopt);
        });
        dialog->open();
    }
};

} // namespace

SaveFileChooser &SaveFileChooser::shared()
{
    static DialogChooser dialog;
    return installed ? *installed : dialog;
}

void SaveFileChooser::install(SaveFileChooser *chooser)
{
    installed = chooser;
}

QString proposedExportName(const QString &title)
{
    QString name = title;
    // A "/" would be read as a folder separator: "a/b" proposes "a-b.md". An empty title proposes
    // just ".md".
    name.replace(QLatin1Char('/'), QLatin1Char('-'));
    return name + QStringLiteral(".md");
}

// None means success; a value is the error text.
std::optional<QString> writeTextFile(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    const QByteArray bytes = text.toUtf8();
    // Compared in bytes, not characters: "é" is one character but two bytes in UTF-8.
    if (file.write(bytes) != bytes.size()) {
        // Read before cancelWriting, which sets an error of its own over this one.
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

void exportSessionMarkdown(const std::shared_ptr<ChatSession> &session, QWidget *window)
{
    // Held weakly, so an open dialog does not keep a session alive; if the session goes first, the
    // chosen path is dropped and nothing is written.
    std::weak_ptr<ChatSession> weak = session;
    QPointer<QWidget> parent(window);
    SaveFileChooser::shared().chooseSaveFile(
        window, proposedExportName(session->title()), [weak, parent](std::optional<QString> path) {
            auto target = weak.lock();
            if (!path || path->isEmpty() || !target)
                return;
            const std::optional<QString> failure = writeTextFile(*path, target->exportMarkdown());
            if (!failure)
                return;
            auto *box = new QMessageBox(parent);
            box->setObjectName(QStringLiteral("session-export-failed"));
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            box->setIcon(QMessageBox::Warning);
            box->setTextFormat(Qt::PlainText);
            // Plain text throughout: the path and the reason are not markup.
            box->setText(QStringLiteral("The session could not be exported.\n\n%1 could not be written: %2")
                             .arg(*path, *failure));
            box->setStandardButtons(QMessageBox::Ok);
            box->open();
        });
}

} // namespace quelvar
