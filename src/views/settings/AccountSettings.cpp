/*
 * Builds the account tab and turns its controls into calls on the AppModel. The source label
 * follows the model's hasKey signal, while the status line shows only what setStatus last stored.
 * Saving and verifying both raise m_generation; a check runs as a coroutine, carries the number it
 * started with, and may report only while that number is current. Sign-out goes straight to the
 * model unless a turn is running, in which case a question comes first and its answer decides.
 */
#include "views/settings/AccountSettings.h"

#include "services/BrenvaldiumAPI.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Symbols.h"
#include "views/components/ExternalLinks.h"
#include "views/settings/SettingsForm.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace quelvar {

namespace {

constexpr int linkSymbolSize = 14;

// Stops at the first running session. With no sessions it is false, so sign-out then goes ahead
// without a question.
bool anyTurnRunning(const AppModel &app)
{
    for (const auto &session : app.sessions())
        if (session->status() == SessionStatus::running)
            return true;
    return false;
}

} // namespace

AccountSettings::AccountSettings(AppModel &app, QWidget *parent) : QWidget(parent), m_app(app)
{
    SettingsForm *form = SettingsForm::fill(this);

    auto *key = form->addSection(QStringLiteral("Brenvaldium API key"));
    m_source = statusValue();
    key->addRow(QStringLiteral("Status"), m_source);

    auto *entry = new QWidget;
    auto *entryLayout = new QHBoxLayout(entry);
    entryLayout->setContentsMargins(0, 0, 0, 0);
    m_newKey = new QLineEdit(entry);
    m_newKey->setObjectName(QStringLiteral("settings.new-key"));
    m_newKey->setEchoMode(QLineEdit::Password);
    m_newKey->setPlaceholderText(QStringLiteral("Paste a new %1 key").arg(QLatin1String(BrenvaldiumAPI::keyPrefix)));
    m_save = new QPushButton(QStringLiteral("Save"), entry);
    // In a dialog, push buttons are auto-default and Return in a line edit could press one as
    // well; with this off, Return reaches save() through returnPressed alone.
    m_save->setAutoDefault(false);
    m_save->setEnabled(false);
    entryLayout->addWidget(m_newKey, 1);
    entryLayout->addWidget(m_save);
    key->addWidget(entry);
    // textChanged, unlike textEdited, also fires for changes made in code, so the clear() in
    // save() disables the button again.
    connect(m_newKey, &QLineEdit::textChanged, this, [this](const QString &text) { m_save->setEnabled(!text.isEmpty()); });
    // Return works even while the Save button is disabled, which is why save() tests for an empty
    // field itself.
    connect(m_newKey, &QLineEdit::returnPressed, this, &AccountSettings::save);
    connect(m_save, &QPushButton::clicked, this, &AccountSettings::save);

    m_verify = new QPushButton(QStringLiteral("Verify current key"));
    m_verify->setAutoDefault(false);
    // As wide as its label and at the row's start, whether or not a status
    // stands beside it.
    m_verify->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_verify, &QPushButton::clicked, this, &AccountSettings::verify);
    m_statusLine = statusValue();
    auto *checkRow = new QWidget;
    auto *checkLayout = new QHBoxLayout(checkRow);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    checkLayout->addWidget(m_verify, 0, Qt::AlignLeft);
    checkLayout->addWidget(m_statusLine, 1);
    key->addWidget(checkRow);

    auto *billing = form->addSection();
    // The doubled ampersand shows as one; a single one would be taken as a keyboard mnemonic.
    auto *billingLink = new QPushButton(QStringLiteral("Manage billing && credits"));
    billingLink->setObjectName(QStringLiteral("settings.manage-billing"));
    billingLink->setFlat(true);
    billingLink->setAutoDefault(false);
    billingLink->setIcon(Symbols::tintedIcon(QStringLiteral("creditcard"), linkSymbolSize, ColorRole::accent));
    billingLink->setIconSize(QSize(linkSymbolSize, linkSymbolSize));
    billingLink->setCursor(Qt::PointingHandCursor);
    billing->addLeading(billingLink);
    connect(billingLink, &QPushButton::clicked, this,
            [] { ExternalLinks::open(QUrl(QString::fromLatin1(BrenvaldiumAPI::webSiteAddress))); });

    auto *signOut = form->addSection();
    m_signOut = new QPushButton(QStringLiteral("Sign out"));
    m_signOut->setObjectName(QStringLiteral("settings.sign-out"));
    m_signOut->setAutoDefault(false);
    // Red while it can be pressed; disabled, it greys as every button does.
    QPalette destructive = m_signOut->palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive})
        destructive.setColor(group, QPalette::ButtonText, Theme::color(ColorRole::danger));
    m_signOut->setPalette(destructive);
    signOut->addLeading(m_signOut);
    signOut->setFooter(QStringLiteral(
        "Signing out removes the key from Quelvar's credential store and clears active sessions."));
    connect(m_signOut, &QPushButton::clicked, this, &AccountSettings::requestSignOut);

    // Connected before the key is read below, so a change which that read causes is not missed.
    connect(&m_app, &AppModel::hasKeyChanged, this, &AccountSettings::showKeySource);
    // Reading the key once brings hasKey up to date with the store.
    m_app.apiKey();
    // Called outright because the read may leave hasKey as it was, and the labels and buttons
    // still need their first state. It touches m_source, m_verify and m_signOut, so it has to
    // follow their creation.
    showKeySource();
    // An empty Status means unchecked and not saved, which hides the status line.
    setStatus({});
}

// The environment variable is tested first, so when it is set and there is a key, the label names
// the variable even if a key is stored too. A variable set to an empty string counts as not set.
void AccountSettings::showKeySource()
{
    const bool hasKey = m_app.hasKey();
    if (hasKey && !qEnvironmentVariable(AppModel::apiKeyVariable).isEmpty())
        m_source->set(QStringLiteral("From the %1 environment variable").arg(QLatin1String(AppModel::apiKeyVariable)),
                      QStringLiteral("checkmark.seal.fill"), ColorRole::success);
    else if (hasKey)
        m_source->set(QStringLiteral("Stored in Quelvar's credential store"), QStringLiteral("checkmark.seal.fill"),
                      ColorRole::success);
    else
        m_source->set(QStringLiteral("Not set"), QStringLiteral("key"), ColorRole::textSecondary);
    m_verify->setEnabled(hasKey);
    m_signOut->setEnabled(hasKey);
}

// The parameter is moved into m_status, so everything below reads the member and not the emptied
// parameter. A successful save outranks the check result: {unchecked, saved} shows "Saved",
// {valid, not saved} shows "Verified", and {unchecked, not saved} hides the line.
void AccountSettings::setStatus(Status status)
{
    m_status = std::move(status);
    const KeyStatus &check = m_status.check;
    m_statusLine->setVisible(m_status.saved || !check.is(KeyStatus::Case::unchecked));
    if (m_status.saved) {
        m_statusLine->set(QStringLiteral("Saved"), QStringLiteral("checkmark.seal.fill"), ColorRole::success);
        return;
    }
    switch (check.kind()) {
    case KeyStatus::Case::unchecked:
        m_statusLine->set({}, {}, ColorRole::textSecondary);
        break;
    case KeyStatus::Case::checking:
        m_statusLine->set(QStringLiteral("Verifying…"), QStringLiteral("hourglass"), ColorRole::textSecondary);
        break;
    case KeyStatus::Case::valid:
        m_statusLine->set(QStringLiteral("Verified"), QStringLiteral("checkmark.seal.fill"), ColorRole::success);
        break;
    case KeyStatus::Case::invalid:
        m_statusLine->set(QStringLiteral("Rejected (401)"), QStringLiteral("xmark.octagon"), ColorRole::danger);
        break;
    // This case brings its own text. A failed save uses it too, to put its message on the same
    // line.
    case KeyStatus::Case::unknown:
        m_statusLine->set(check.reason(), QStringLiteral("exclamationmark.triangle"), ColorRole::warning);
        break;
    }
}

void AccountSettings::save()
{
    if (m_newKey->text().isEmpty())
        return;
    // A check still running describes the key being replaced: drop its answer.
    ++m_generation;
    // The field is cleared only when the save succeeds; after a failure the typed key stays, ready
    // for another try.
    if (m_app.saveAPIKey(m_newKey->text(), true)) {
        m_newKey->clear();
        setStatus({KeyStatus::unchecked(), true});
    } else {
        setStatus({KeyStatus::unknown(QStringLiteral("The key couldn't be saved to Quelvar's credential store.")),
                   false});
    }
}

void AccountSettings::verify()
{
    // The key is fetched from the model on each press and not kept in the tab. Without one, the
    // status line and the generation stay as they were.
    const std::optional<QString> key = m_app.apiKey();
    if (!key)
        return;
    setStatus({KeyStatus::checking(), false});
    // The counter is raised before it is passed. From 3, the member and the check both get 4; a
    // second press makes it 5, and the answer carrying 4 is then dropped. The returned Task can be
    // ignored, since a QCoro task starts at once and runs on by itself.
    check(this, *key, ++m_generation);
}

// Static, with its arguments taken by value, because the tab may be destroyed while the answer is
// awaited. The coroutine keeps its own copies, and the QPointer turns null when the tab goes,
// where a plain `this` would dangle.
QCoro::Task<> AccountSettings::check(QPointer<AccountSettings> self, QString key, int generation)
{
    const KeyStatus answer = co_await BrenvaldiumAPI::validateKey(std::move(key));
    // Only the newest check speaks, and only to a tab that is still there.
    if (self && self->m_generation == generation)
        self->setStatus({answer, false});
}

void AccountSettings::requestSignOut()
{
    if (!anyTurnRunning(m_app)) {
        m_app.signOut();
        return;
    }
    // Asking again while the question is open adds no second box.
    if (m_question)
        return;
    const QString question = QStringLiteral("Sign out while agents are working?");
    auto *box = new QMessageBox(QMessageBox::Warning, question, question, QMessageBox::Cancel, this);
    box->setInformativeText(QStringLiteral("Signing out stops every running turn and clears active sessions."));
    // open() returns while the box is still showing, so the box lives on the heap and deletes
    // itself once closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *confirm = box->addButton(QStringLiteral("Sign out"), QMessageBox::DestructiveRole);
    // Cancel is the default, so a stray Return does not stop the running turns.
    box->setDefaultButton(QMessageBox::Cancel);
    m_question = box;
    // The clicked button is compared by pointer, because the result code for a button added by
    // hand has no fixed meaning. Cancel or Escape gives another button and leaves the session
    // signed in.
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        m_question = nullptr;
        if (box->clickedButton() == confirm)
            m_app.signOut();
    });
    box->open();
}

} // namespace quelvar
