#include "views/components/EmptyPasteGuard.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

// A field that counts what reaches its paste.
class CountingField : public QPlainTextEdit {
public:
    int pastes = 0;

protected:
    void insertFromMimeData(const QMimeData *source) override
    {
        ++pastes;
        QPlainTextEdit::insertFromMimeData(source);
    }
};

TEST(EmptyPasteGuard, APasteFromAnEmptyClipboardNeverReachesTheField)
{
    // Qt's insertion reads a null pointer for an X11 clipboard no program
    // owns; with the guard installed, such a paste does nothing, and a
    // clipboard with text pastes as before.
    EmptyPasteGuard::install();
    CountingField field;
    field.show();
    QApplication::setActiveWindow(&field);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&field));

    // What an X11 clipboard no program owns gives: data of no format.
    QApplication::clipboard()->setMimeData(new QMimeData);
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(&field, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(field.pastes, 0);

    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field.pastes, 1);
    EXPECT_EQ(field.toPlainText(), QStringLiteral("pasted"));
}

} // namespace
} // namespace quelvar
