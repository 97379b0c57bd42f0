/*
 * Drives the custom text dialog through real key, mouse and focus events and checks what it shows,
 * refuses and finally returns. The edit box holds the working text while Text() keeps the accepted
 * one, so many checks compare the two before and after OK. A refusal opens a modal message box
 * that would block the test, so a MessageBoxWatcher has to be alive before OK is pressed. Tests
 * that call exec() queue their input with a zero timer, which fires once the dialog's own event
 * loop runs. The cell rules must be installed before the first dialog is made, and the active code
 * page is put back to UTF-8 by the test that changes it.
 */
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "escape/custom_edit_dialog.h"
#include "escape/grid_cell_custom.h"
#include "platform/code_page.h"
#include "shell/cell_rules.h"

namespace {

// Types text key by key; unlike QTest::keyClicks it takes characters outside Latin-1.
void Type(QWidget* widget, const QString& text) {
    // Goes through UTF-16 units and sends a click carrying the unit as text. An ASCII letter or
    // digit also gets its real key code, which for Qt equals the upper-case character: "b" goes
    // out as Key_B with the text "b". Anything else goes as an unknown key, and the edit box takes
    // it from the text alone.
    for (const QChar c : text) {
        const bool ascii = c.unicode() < 0x80 && c.isLetterOrNumber();
        const auto key = ascii ? static_cast<Qt::Key>(c.toUpper().unicode()) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, widget, key, QString(c), Qt::NoModifier);
    }
}

// Closes each message box that opens while it lives, remembering how it looked.
class MessageBoxWatcher : public QObject {
public:
    // A copy of the box's properties, taken before it is closed, because the box may be gone when
    // the test looks. The parent is kept for comparing addresses.
    struct Seen {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QWidget* parent;
    };

    // Polls every 5 ms for an active modal message box. A timer works here because the modal box
    // runs an event loop, in which the tick still fires while the test's own call is blocked. The
    // tick records the box first and then clicks its OK, which lets the blocked call return.
    MessageBoxWatcher() {
        m_timer.callOnTimeout(this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || box == m_last) {
                return;
            }
            // Remembered before the click, so that a further tick finding the same box still
            // active does not record it twice.
            m_last = box;
            seen.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                         box->parentWidget()});
            box->button(QMessageBox::Ok)->click();
        });
        m_timer.start(5);
    }

    QList<Seen> seen;

private:
    QTimer m_timer;
    // Becomes null when the box is destroyed, so a later box that happens to get the same address
    // still counts as new.
    QPointer<QMessageBox> m_last;
};

// Looks a button up by its object name and gives null when there is none; the names used in these
// tests are therefore part of what the dialog must keep.
QPushButton* Button(const CCustomEditDialog& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

}  // namespace

class CustomEditDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void showsItsControls();
    void wildcardsReplaceSelectionOrInsertAtCaret_data();
    void wildcardsReplaceSelectionOrInsertAtCaret();
    void wildcardReplacesSelectionAfterFocusLeftTheEdit();
    void malformedTextIsRefusedWithItsPosition_data();
    void malformedTextIsRefusedWithItsPosition();
    void acceptedTextIsKeptUnchanged_data();
    void acceptedTextIsKeptUnchanged();
    void cancelEscapeAndCloseReject();
    void typingStopsAtTheLimit();
    void longInitialTextIsKeptWhole();
    void textTheUnitCannotTakeIsRefused();

private:
    void Show(CCustomEditDialog& dialog);
};

// Runs once before the other slots. The application name matters as well: the refusal box is
// expected to carry it as its title.
void CustomEditDialogTest::initTestCase() {
    GiveCellsTheCoreRules();  // as the window does
    QCoreApplication::setApplicationName("korvan");
}

// Waits until the edit box has the focus, which the later key events and caret checks rely on. A
// failed check in here returns from this helper alone, so the calling test goes on although it is
// already marked as failed.
void CustomEditDialogTest::Show(CCustomEditDialog& dialog) {
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QApplication::setActiveWindow(&dialog);
    QTRY_VERIFY(dialog.Edit()->hasFocus());
}

void CustomEditDialogTest::showsItsControls() {
    CCustomEditDialog dialog(QString::fromUtf8(EDIT_DIALOG_TITLE), QStringLiteral("hb\\s"),
                             EDIT_TEXT_LIMIT, nullptr);
    QCOMPARE(dialog.Title(), QStringLiteral("编辑内容"));
    QCOMPARE(dialog.MaxLength(), 256);
    QCOMPARE(dialog.Text(), QStringLiteral("hb\\s"));
    Show(dialog);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("编辑内容"));
    QCOMPARE(dialog.Edit()->text(), QStringLiteral("hb\\s"));

    const struct {
        const char* name;
        QString text;
    } buttons[] = {
        {"cancelButton", QStringLiteral("取消")},     {"okButton", QStringLiteral("确定")},
        {"wildcardBackslash", QStringLiteral("\\")},  {"wildcardLineBreak", QStringLiteral("回车")},
        {"wildcardSerial", QStringLiteral("序列号")}, {"wildcardImsi", QStringLiteral("IMSI")},
        {"wildcardCcid", QStringLiteral("CCID")},
    };
    // OK must be the one default button of the dialog; a wildcard or Cancel button becoming
    // default would change what Enter does.
    for (const auto& expected : buttons) {
        QPushButton* button = Button(dialog, expected.name);
        QVERIFY2(button != nullptr, expected.name);
        QCOMPARE(button->text(), expected.text);
        QVERIFY(button->isVisible());
        QCOMPARE(button->isDefault(), QByteArray(expected.name) == "okButton");
    }
    QCOMPARE(Button(dialog, "wildcardBackslash")->text().size(), 1);
    QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("wildcardLabel"))->text(),
             QStringLiteral("插入通配符："));
    auto* note = dialog.findChild<QLabel*>(QStringLiteral("noteLabel"));
    QCOMPARE(
        note->text(),
        QStringLiteral("注：特殊字符可用\\xx的方式表示，xx为十六进制，如\\07表示0x07对应字符"));
    // The note is not cut off, whatever the font.
    QVERIFY(note->width() >= note->sizeHint().width());
    QVERIFY(dialog.rect().contains(note->geometry()));

    // Tab order: the edit box, Cancel, OK.
    QTest::keyClick(dialog.Edit(), Qt::Key_Tab);
    // Tab goes from the edit box straight to Cancel, so the wildcard buttons must not sit between
    // them in the focus chain.
    QTRY_VERIFY(Button(dialog, "cancelButton")->hasFocus());
    QTest::keyClick(Button(dialog, "cancelButton"), Qt::Key_Tab);
    QTRY_VERIFY(Button(dialog, "okButton")->hasFocus());
}

// A length of 0 means a plain caret at start; otherwise the range is selected and gets replaced.
// The caret ends behind the inserted sequence: for "abcd" with start 1 and length 2, the four
// characters \r\n replace "bc", giving a\r\nd with the caret at 1 + 4 = 5.
void CustomEditDialogTest::wildcardsReplaceSelectionOrInsertAtCaret_data() {
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("button");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("caret");
    QTest::newRow("backslash at caret")
        << "ab" << 1 << 0 << QByteArray("wildcardBackslash") << "a\\\\b" << 3;
    QTest::newRow("line break over two")
        << "abcd" << 1 << 2 << QByteArray("wildcardLineBreak") << "a\\r\\nd" << 5;
    QTest::newRow("line break at caret")
        << "abcd" << 2 << 0 << QByteArray("wildcardLineBreak") << "ab\\r\\ncd" << 6;
    QTest::newRow("serial into empty")
        << "" << 0 << 0 << QByteArray("wildcardSerial") << "\\s" << 2;
    QTest::newRow("imsi at end") << "id=" << 3 << 0 << QByteArray("wildcardImsi") << "id=\\m" << 5;
    QTest::newRow("ccid over all") << "心跳" << 0 << 2 << QByteArray("wildcardCcid") << "\\i" << 2;
}

void CustomEditDialogTest::wildcardsReplaceSelectionOrInsertAtCaret() {
    QFETCH(QString, initial);
    QFETCH(int, start);
    QFETCH(int, length);
    QFETCH(QByteArray, button);
    QFETCH(QString, expected);
    QFETCH(int, caret);
    CCustomEditDialog dialog(QString::fromUtf8(EDIT_DIALOG_TITLE), initial, EDIT_TEXT_LIMIT,
                             nullptr);
    Show(dialog);
    QLineEdit* edit = dialog.Edit();
    if (length > 0) {
        edit->setSelection(start, length);
    } else {
        edit->setCursorPosition(start);
    }
    // Clicked with the mouse, not through click(), because the focus check below needs the press
    // to go through the normal focus handling.
    QPushButton* wildcard = Button(dialog, button.constData());
    QTest::mouseClick(wildcard, Qt::LeftButton);
    QCOMPARE(edit->text(), expected);
    QCOMPARE(edit->cursorPosition(), caret);
    QVERIFY(!edit->hasSelectedText());
    // The click leaves the focus where it was, so typing goes on in the edit box.
    QVERIFY(edit->hasFocus());
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.Text(), initial);
}

void CustomEditDialogTest::wildcardReplacesSelectionAfterFocusLeftTheEdit() {
    CCustomEditDialog dialog(QString::fromUtf8(EDIT_DIALOG_TITLE), QStringLiteral("a-b-c"),
                             EDIT_TEXT_LIMIT, nullptr);
    Show(dialog);
    QLineEdit* edit = dialog.Edit();
    // A negative length puts the caret at the left end: anchor 3, caret 1, characters 1 and 2
    // selected. The replacement has to work from the selection's bounds, not from the caret as if
    // it were the end.
    edit->setSelection(3, -2);  // "-b", made right to left
    QPushButton* serial = Button(dialog, "wildcardSerial");
    serial->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(serial->hasFocus());
    // The selection must still be there with the focus on the button, or the Space below would
    // insert at the caret instead of replacing "-b".
    QTRY_COMPARE(edit->selectedText(), QStringLiteral("-b"));
    QTest::keyClick(serial, Qt::Key_Space);
    QCOMPARE(edit->text(), QStringLiteral("a\\s-c"));
}

// Positions count characters from 1 and name the backslash that opens the bad sequence, not the
// character that spoils it. In ok\07\7G the sequence \07 is good and the second backslash is the
// sixth character, so 6 is expected. Chinese characters count as one each, and with several errors
// the first is reported.
void CustomEditDialogTest::malformedTextIsRefusedWithItsPosition_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("position");
    QTest::addColumn<bool>("byMouse");
    QTest::newRow("trailing backslash") << "abc\\" << 4 << false;
    QTest::newRow("unknown letter") << "\\q" << 1 << true;
    QTest::newRow("bad second digit") << "ok\\07\\7G" << 6 << false;
    QTest::newRow("upper-case letter") << "x\\S" << 2 << true;
    QTest::newRow("after chinese") << "服务\\" << 3 << false;
    QTest::newRow("first of several") << "ab\\x\\y" << 3 << true;
}

void CustomEditDialogTest::malformedTextIsRefusedWithItsPosition() {
    QFETCH(QString, text);
    QFETCH(int, position);
    QFETCH(bool, byMouse);
    CCustomEditDialog dialog(QString::fromUtf8(EDIT_DIALOG_TITLE), QStringLiteral("before"),
                             EDIT_TEXT_LIMIT, nullptr);
    Show(dialog);
    QLineEdit* edit = dialog.Edit();
    edit->setText(text);
    // Selects from the second character to the end, so that the checks after the refusal can show
    // that neither the text, the selection nor the caret was touched.
    edit->setSelection(1, text.size() - 1);
    {
        MessageBoxWatcher watcher;
        if (byMouse) {
            QTest::mouseClick(Button(dialog, "okButton"), Qt::LeftButton);
        } else {
            QTest::keyClick(edit, Qt::Key_Return);
        }
        // No waiting is needed: the press returns after the box has been closed, so it has been
        // recorded by now. Exactly one box may appear per refusal.
        QCOMPARE(watcher.seen.size(), 1);
        const MessageBoxWatcher::Seen& box = watcher.seen[0];
        QCOMPARE(box.text, QStringLiteral("第%1个字符处有误！").arg(position));
        QCOMPARE(box.title, QStringLiteral("korvan"));
        QCOMPARE(box.icon, QMessageBox::NoIcon);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(box.parent, &dialog);
    }
    QVERIFY(dialog.isVisible());
    QCOMPARE(dialog.result(), static_cast<int>(QDialog::Rejected));
    QCOMPARE(edit->text(), text);
    QCOMPARE(edit->selectionStart(), 1);
    QCOMPARE(edit->selectedText(), text.mid(1));
    QCOMPARE(edit->cursorPosition(), static_cast<int>(text.size()));
    QCOMPARE(dialog.Text(), QStringLiteral("before"));

    // Once corrected, OK closes the dialog with the corrected text.
    edit->setSelection(position - 1, static_cast<int>(text.size()) - position + 1);
    // Deletes from the bad backslash to the end. For ok\07\7G with position 6 that is three
    // characters from index 5, leaving ok\07. For the rows where the error is the first character,
    // the empty text remains, which OK also takes.
    edit->del();
    MessageBoxWatcher none;
    QTest::mouseClick(Button(dialog, "okButton"), Qt::LeftButton);
    QTRY_VERIFY(!dialog.isVisible());
    QCOMPARE(none.seen.size(), 0);
    QCOMPARE(dialog.result(), static_cast<int>(QDialog::Accepted));
    QCOMPARE(dialog.Text(), text.left(position - 1));
}

// OK checks the notation but returns the text as written. The first sequence of the third row is
// an escaped backslash followed by a plain 41, and \aB shows that hexadecimal digits may mix
// cases, unlike the letters of the wildcards.
void CustomEditDialogTest::acceptedTextIsKeptUnchanged_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("spaces kept") << QStringLiteral("  beat  ");
    QTest::newRow("sequences not expanded") << QStringLiteral("\\\\41\\r\\n\\s\\m\\i\\07\\aB");
    QTest::newRow("chinese and control") << QStringLiteral("心跳\u0007包");
}

void CustomEditDialogTest::acceptedTextIsKeptUnchanged() {
    QFETCH(QString, text);
    CCustomEditDialog dialog(QString::fromUtf8(EDIT_DIALOG_TITLE), QStringLiteral("old"),
                             EDIT_TEXT_LIMIT, nullptr);
    // Enter in the one-line edit box is OK: it accepts instead of breaking the line.
    QTimer::singleShot(0, &dialog, [&dialog, text] {
        dialog.Edit()->setText(text);
        QTest::keyClick(dialog.Edit(), Qt::Key_Return);
    });
    // Blocks until the queued input has accepted the dialog, which is why the lambda may safely
    // refer to this local dialog.
    QCOMPARE(dialog.exec(), static_cast<int>(QDialog::Accepted));
    QCOMPARE(dialog.Text(), text);
}

void CustomEditDialogTest::cancelEscapeAndCloseReject() {
    const std::function<void(CCustomEditDialog&)> cancels[] = {
        [](CCustomEditDialog& dialog) {
            QTest::mouseClick(Button(dialog, "cancelButton"), Qt::LeftButton);
        },
        [](CCustomEditDialog& dialog) { QTest::keyClick(dialog.Edit(), Qt::Key_Escape); },
        [](CCustomEditDialog& dialog) { dialog.close(); },
    };
    for (const auto& cancel : cancels) {
        CCustomEditDialog dialog(QString::fromUtf8(EDIT_DIALOG_TITLE), QStringLiteral("keep"),
                                 EDIT_TEXT_LIMIT, nullptr);
        QTimer::singleShot(0, &dialog, [&dialog, &cancel] {
            // Changes the edit box first, so that getting "keep" back afterwards shows the edit
            // was dropped and not merely absent.
            Button(dialog, "wildcardCcid")->click();
            cancel(dialog);
        });
        QCOMPARE(dialog.exec(), static_cast<int>(QDialog::Rejected));
        QCOMPARE(dialog.Text(), QStringLiteral("keep"));
    }
}

// The limit of 256 is approached from 255 characters. The line break wildcard needs four and is
// refused; of "bc" the b fits and the c does not; a paste at 256 adds nothing. Replacing two
// selected characters by x gives 256 - 2 + 1 = 255, so y still fits and z is dropped, and the text
// begins with "xya".
void CustomEditDialogTest::typingStopsAtTheLimit() {
    CCustomEditDialog dialog(QString::fromUtf8(EDIT_DIALOG_TITLE), QString(), EDIT_TEXT_LIMIT,
                             nullptr);
    Show(dialog);
    QLineEdit* edit = dialog.Edit();
    Type(edit, QStringLiteral("a").repeated(255));
    QCOMPARE(edit->text().size(), 255);
    // A wildcard that does not fit is refused whole, never cut into a broken sequence.
    Button(dialog, "wildcardLineBreak")->click();
    QCOMPARE(edit->text(), QStringLiteral("a").repeated(255));
    Type(edit, QStringLiteral("bc"));
    QCOMPARE(edit->text(), QStringLiteral("a").repeated(255) + QStringLiteral("b"));
    QApplication::clipboard()->setText(QStringLiteral("z"));
    edit->paste();
    QCOMPARE(edit->text().size(), 256);
    // Replacing a selection does not grow the text.
    edit->setSelection(0, 2);
    Type(edit, QStringLiteral("x"));
    QCOMPARE(edit->text().size(), 255);
    Type(edit, QStringLiteral("yz"));
    QCOMPARE(edit->text().size(), 256);
    QCOMPARE(edit->text().left(3), QStringLiteral("xya"));
}

// The initial text of 300 characters is above the limit of 256 and is still shown uncut. It may
// shrink but not grow: after one Backspace it has 299 characters, still too many for the x to be
// taken.
void CustomEditDialogTest::longInitialTextIsKeptWhole() {
    const QString initial = QStringLiteral("0123456789").repeated(30);
    CCustomEditDialog dialog(QString::fromUtf8(EDIT_DIALOG_TITLE), initial, EDIT_TEXT_LIMIT,
                             nullptr);
    Show(dialog);
    QLineEdit* edit = dialog.Edit();
    QCOMPARE(edit->text(), initial);
    edit->end(false);
    Type(edit, QStringLiteral("x"));
    QCOMPARE(edit->text(), initial);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text().size(), 299);
    Type(edit, QStringLiteral("x"));
    QCOMPARE(edit->text().size(), 299);

    // Kept whole, but OK does not take it: the unit would get it cut.
    CCustomEditDialog untouched(QString::fromUtf8(EDIT_DIALOG_TITLE), initial, EDIT_TEXT_LIMIT,
                                nullptr);
    // Watches for the refusal that Enter brings up in the second dialog; the lambda then rejects
    // that dialog itself, since the refusal leaves it open and exec() would not return.
    MessageBoxWatcher watcher;
    QTimer::singleShot(0, &untouched, [&untouched] {
        QTest::keyClick(untouched.Edit(), Qt::Key_Return);
        QCOMPARE(untouched.Edit()->text().size(), 300);
        untouched.reject();
    });
    QCOMPARE(untouched.exec(), static_cast<int>(QDialog::Rejected));
    QCOMPARE(watcher.seen.size(), 1);
    QCOMPARE(watcher.seen[0].text, QStringLiteral("内容有300字节，设备最多收63字节！"));
    QCOMPARE(untouched.Text(), initial);
}

// The notation may be right and the text still more than the unit takes, or hold a character
// the line's code page lacks: OK says so, as for the notation, and keeps the dialog open.
void CustomEditDialogTest::textTheUnitCannotTakeIsRefused() {
    // The unit's limit counts bytes of the notation as written, not of what it expands to: 31
    // times \s is 62 bytes, and "xy" makes 64, one over 63. In the GBK case the two line break
    // sequences take four places after two Chinese characters, so the Korean syllable, which GBK
    // lacks, is character 7.
    const struct {
        const char* codePage;
        QString text;
        QString said;
    } cases[] = {
        {"UTF-8", QStringLiteral("\\s").repeated(31) + QStringLiteral("xy"),
         QStringLiteral("内容有64字节，设备最多收63字节！")},
        {"GBK", QStringLiteral("心跳\\r\\n한"),
         QStringLiteral("第7个字符“한”无法用 GBK 编码发给设备！")},
    };
    for (const auto& c : cases) {
        // Set before the text is checked, since the same text can be refused under one code page
        // and pass under another.
        QVERIFY(SetActiveCodePage(c.codePage));
        CCustomEditDialog dialog(QString::fromUtf8(EDIT_DIALOG_TITLE), QStringLiteral("before"),
                                 EDIT_TEXT_LIMIT, nullptr);
        Show(dialog);
        dialog.Edit()->setText(c.text);
        {
            MessageBoxWatcher watcher;
            QTest::keyClick(dialog.Edit(), Qt::Key_Return);
            QCOMPARE(watcher.seen.size(), 1);
            QCOMPARE(watcher.seen[0].text, c.said);
        }
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.Text(), QStringLiteral("before"));
        // One character less fits.
        dialog.Edit()->end(false);
        QTest::keyClick(dialog.Edit(), Qt::Key_Backspace);
        MessageBoxWatcher none;
        QTest::keyClick(dialog.Edit(), Qt::Key_Return);
        QTRY_VERIFY(!dialog.isVisible());
        QCOMPARE(none.seen.size(), 0);
        // In both cases the last character was the cause, so removing it is enough: 63 bytes in
        // the first, and only characters GBK has in the second.
        QCOMPARE(dialog.Text(), c.text.chopped(1));
    }
    // The setting outlives this test's dialogs, so it is put back for whatever runs next in the
    // process.
    QVERIFY(SetActiveCodePage("UTF-8"));
}

QTEST_MAIN(CustomEditDialogTest)
#include "custom_edit_dialog_test.moc"
