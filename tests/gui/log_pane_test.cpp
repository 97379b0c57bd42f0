/*
 * Drives a real main window, built anew for each test run, and checks its log through what the
 * user meets: the text, the caret, the scroll position, the menus and the files. Lines go in
 * through AppendLog(), and some of them wait for the pane's next frame, so tests that want the
 * settled text read it through LogEdit() or LogMessages(), which flush first. Tests about waiting
 * lines read a pane reference taken earlier, which flushes nothing. Menus and file dialogs run
 * event loops of their own, so the code that answers them is armed with WhenShown() beforehand.
 */
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTime>
#include <QTimer>
#include <QToolButton>

#include "gui_test_support.h"
#include "settings/grid_ctrl.h"
#include "shell/log_pane.h"
#include "shell/window_settings.h"

namespace {

// The rectangle of the last line that holds text, in the pane's viewport.
QRect LastLineRect(QPlainTextEdit& pane) {
    // A log line ends with a break, so the end of the document lies in an empty block and the last
    // text is one block back. The result is the caret's rectangle at the start of that block,
    // enough to tell whether the line is scrolled into view.
    QTextCursor cursor(pane.document());
    cursor.movePosition(QTextCursor::End);
    cursor.movePosition(QTextCursor::PreviousBlock);
    return pane.cursorRect(cursor);
}

// Counts the paints of one widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++paints;
        }
        // False lets the event go on to the widget; true would swallow the paint and change what
        // is being measured.
        return false;
    }
};

// Whether the caret is drawn at the end of the pane, where the last line is empty: any dark
// pixel in its rectangle is the caret.
bool CaretDrawnAtEnd(QPlainTextEdit& pane) {
    const QImage image = pane.viewport()->grab().toImage();
    // One pixel wider than the rectangle Qt gives, to catch a caret drawn on its edge. The limit
    // of 128 below relies on a light background: on a dark one the empty pixels would count as a
    // caret too.
    const QRect caret = pane.cursorRect().adjusted(0, 0, 1, 0);
    for (int y = caret.top(); y <= caret.bottom(); ++y) {
        for (int x = caret.left(); x <= caret.right(); ++x) {
            if (image.rect().contains(x, y) && qGray(image.pixel(x, y)) < 128) {
                return true;
            }
        }
    }
    return false;
}

// Stands in for the desktop's file manager.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by its name, so it has to stay a slot of a Q_OBJECT class that
    // takes one QUrl.
    void open(const QUrl& url) { opened.append(url); }
};

// A file that cannot be opened gives a marker instead of empty bytes, so that a comparison with
// the expected text fails and shows why.
QByteArray FileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

}  // namespace

// Qt Test runs each private slot as a test with init() and cleanup() around it. A slot whose name
// ends in _data supplies rows for the slot it is named after, which then runs once per row, with a
// new window each time.
class LogPaneTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        m_dialog = ShowDialog();
        QVERIFY(m_dialog);
        m_dialog->activateWindow();
        // Checks of focus, keys and caret mean nothing in a window that the desktop has not made
        // active, so each run waits for that first.
        QVERIFY(QTest::qWaitForWindowActive(m_dialog.get()));
    }
    // The next run starts with a pane of its own. After a test that closed the window itself the
    // pointer is already empty, and this does nothing.
    void cleanup() { m_dialog.reset(); }

    void lineIsStampTwoSpacesTextAndBreak_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("progress") << QStringLiteral("正在打开串口...");
        // An empty text still makes a full line: the stamp, the two spaces and the break.
        QTest::newRow("empty") << QString();
        QTest::newRow("trace") << QStringLiteral("TRACE:rssi=-71 dBm");
        QTest::newRow("spaces kept") << QStringLiteral("  padded  ");
    }
    void lineIsStampTwoSpacesTextAndBreak() {
        QFETCH(QString, text);
        const QTime before = QTime::currentTime();
        m_dialog->AppendLog(text);
        const QTime after = QTime::currentTime();

        const QString all = LogEdit(*m_dialog).toPlainText();
        // Eight characters of time and two spaces, then the text and the break: 10 + 18 + 1 = 29
        // for the trace row, 11 for the empty one.
        QCOMPARE(all.size(), 10 + text.size() + 1);
        QVERIFY2(LogStamp().match(all).hasMatch(), qPrintable(all));
        QCOMPARE(all.mid(10), text + QLatin1Char('\n'));

        const QTime stamped = QTime::fromString(all.left(8), QStringLiteral("HH:mm:ss"));
        QVERIFY(stamped.isValid());
        if (before <= after) {  // not across midnight
            // The stamp has no milliseconds, so the lower bound drops them too: a call at
            // 12:00:05.700 is stamped 12:00:05, which is earlier than the call itself.
            QVERIFY(stamped >= QTime(before.hour(), before.minute(), before.second()));
            QVERIFY(stamped <= after);
        }
    }

    void twoLinesInOneSecondShareTheStampInCallOrder() {
        // Retried in the rare case that the calls straddle a second.
        for (int attempt = 0; attempt < 20; ++attempt) {
            // Removes what an attempt that straddled a second left behind; the count of pieces
            // below holds for the two lines of one attempt only.
            LogEdit(*m_dialog).clear();
            const QTime before = QTime::currentTime();
            m_dialog->AppendLog(QStringLiteral("正在打开串口..."));
            m_dialog->AppendLog(QStringLiteral("正在获取参数..."));
            const QTime after = QTime::currentTime();
            if (before.second() != after.second()) {
                continue;
            }
            const QStringList lines = LogEdit(*m_dialog).toPlainText().split(QLatin1Char('\n'));
            // Two breaks cut the text into three pieces, the last one empty.
            QCOMPARE(lines.size(), 3);
            QCOMPARE(lines[0].left(10), lines[1].left(10));
            QCOMPARE(lines[0].mid(10), QStringLiteral("正在打开串口..."));
            QCOMPARE(lines[1].mid(10), QStringLiteral("正在获取参数..."));
            QCOMPARE(lines[2], QString());
            return;
        }
        QFAIL("every attempt straddled a second");
    }

    void lineGoesToTheEndWhateverTheUserTypedOrSelected() {
        m_dialog->AppendLog(QStringLiteral("first"));
        m_dialog->AppendLog(QStringLiteral("second"));

        // The user types into the middle of the first line, then selects part of it.
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        QTextCursor cursor(pane.document());
        // Ten characters of stamp and two of the text, so the keys land between "fi" and "rst".
        cursor.setPosition(12);
        pane.setTextCursor(cursor);
        pane.setFocus();
        QTest::keyClicks(&pane, QStringLiteral("typed"));
        cursor = pane.textCursor();
        // Anchor at 2 and caret at 6 select four characters inside the stamp, the minutes with the
        // colon on either side. An append that wrote through the pane's own cursor would replace
        // them.
        cursor.setPosition(2);
        cursor.setPosition(6, QTextCursor::KeepAnchor);
        pane.setTextCursor(cursor);

        const QString before = pane.toPlainText();
        QVERIFY(before.contains(QStringLiteral("fitypedrst")));

        m_dialog->AppendLog(QStringLiteral("third"));

        const QString after = pane.toPlainText();
        // All the text that was there, the user's edit included, is still in front. The ten
        // characters skipped after it are the new line's stamp.
        QVERIFY2(after.startsWith(before), qPrintable(after));
        QCOMPARE(after.mid(before.size() + 10), QStringLiteral("third\n"));
        // What the user selected stays selected: the line did not go through their cursor.
        QCOMPARE(pane.textCursor().selectedText(), before.mid(2, 4));
        QVERIFY(!pane.isReadOnly());
    }

    void focusStaysWhereItWasAndTheNewestLineIsInView_data() {
        QTest::addColumn<QString>("focused");
        QTest::newRow("grid") << QStringLiteral("grid");
        QTest::newRow("log") << QStringLiteral("logEdit");
        QTest::newRow("port list") << QStringLiteral("portCombo");
        QTest::newRow("connect") << QStringLiteral("connectButton");
    }
    // Checks after each line and not just at the end, so that a focus change or a scroll that lags
    // behind is caught at the line that causes it, even if a later line would put it right.
    void focusStaysWhereItWasAndTheNewestLineIsInView() {
        QFETCH(QString, focused);
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        auto* focus = m_dialog->findChild<QWidget*>(focused);
        QVERIFY(focus != nullptr);
        focus->setFocus();
        QCOMPARE(QApplication::focusWidget(), focus);
        for (int i = 0; i < 120; ++i) {
            const QString text = QStringLiteral("line %1").arg(i);
            m_dialog->AppendLog(text);

            QCOMPARE(QApplication::focusWidget(), focus);
            const QRect last = LastLineRect(pane);
            QVERIFY2(pane.viewport()->rect().contains(last),
                     qPrintable(QStringLiteral("line %1 out of view").arg(i)));
        }
        // Proves that the lines did not all fit. In a pane tall enough for 120 lines, the checks
        // of the last line would pass without any scrolling.
        QVERIFY(pane.verticalScrollBar()->maximum() > 0);
        QCOMPARE(pane.document()->blockCount(), 121);  // 120 lines and the empty last one
        QVERIFY(ChildOf<QToolButton>(*m_dialog, "newLinesButton").isHidden());
    }

    void scrolledUpThePlaceIsKeptAndTheJumpButtonLeadsToTheEnd() {
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        auto& jump = ChildOf<QToolButton>(*m_dialog, "newLinesButton");
        for (int i = 0; i < 100; ++i) {
            m_dialog->AppendLog(QStringLiteral("line %1").arg(i));
        }
        QVERIFY(jump.isHidden());
        // The user scrolls up to read line 30.
        QScrollBar& bar = *pane.verticalScrollBar();
        bar.setValue(30);
        const QString topLine = pane.cursorForPosition(QPoint(2, 2)).block().text();
        QVERIFY2(topLine.endsWith(QStringLiteral("line 30")), qPrintable(topLine));

        for (int i = 100; i < 140; ++i) {
            m_dialog->AppendLog(QStringLiteral("line %1").arg(i));
            // Compares the text at the top edge and not the bar's value: what has to stay put is
            // the line being read.
            QCOMPARE(pane.cursorForPosition(QPoint(2, 2)).block().text(), topLine);
        }
        QVERIFY(jump.isVisible());
        QVERIFY(pane.viewport()->geometry().contains(jump.geometry().center()));
        // The end has to be out of view at this point, or the click on the button below would
        // prove nothing.
        QVERIFY(!pane.viewport()->rect().contains(LastLineRect(pane)));

        // The jump: the newest line in view, the button gone, and the end followed again.
        QTest::mouseClick(&jump, Qt::LeftButton);
        QVERIFY(jump.isHidden());
        QVERIFY(pane.viewport()->rect().contains(LastLineRect(pane)));
        // One more line shows that the click did more than scroll once: the pane follows the end
        // again, and the button stays away.
        m_dialog->AppendLog(QStringLiteral("line 140"));
        QVERIFY(pane.viewport()->rect().contains(LastLineRect(pane)));
        QVERIFY(jump.isHidden());

        // Scrolling back to the bottom by hand does the same.
        bar.setValue(0);
        m_dialog->AppendLog(QStringLiteral("line 141"));
        QVERIFY(jump.isVisible());
        // Reaching the maximum is enough to hide the button, before another line comes; the line
        // after it then shows that the end is followed again.
        bar.setValue(bar.maximum());
        QVERIFY(jump.isHidden());
        m_dialog->AppendLog(QStringLiteral("line 142"));
        QVERIFY(pane.viewport()->rect().contains(LastLineRect(pane)));
    }

    void longLinesAreKeptWholeAndNothingIsTrimmed() {
        // 300 lines of 5000 characters make a log of 1.5 million characters. No line limit is set
        // here, so each line has to come back, at its full length.
        const QString longText(5000, QLatin1Char('x'));
        for (int i = 0; i < 300; ++i) {
            m_dialog->AppendLog(longText);
        }
        const QStringList lines = LogMessages(*m_dialog);
        QCOMPARE(lines.size(), 300);
        for (const QString& line : lines) {
            QCOMPARE(line, longText);
        }
    }

    void thePaneKeepsTheLastLinesAndSaysWhereTheRestIs_data() {
        QTest::addColumn<bool>("toFile");
        QTest::newRow("no log file") << false;
        QTest::newRow("log file") << true;
    }
    void thePaneKeepsTheLastLinesAndSaysWhereTheRestIs() {
        QFETCH(bool, toFile);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        if (toFile) {
            // The folder comes before the switch, so that the log file is made in the temporary
            // folder and not in the window's default one.
            m_dialog->SetLogFolder(folder.path());
            m_dialog->SetLogToFile(true);
        }
        LogPane& log = m_dialog->Log();
        m_dialog->SetMaxLogLines(50);
        // LogEdit() flushes before the pane is cleared, so no earlier line can arrive later and
        // upset the counts below.
        LogEdit(*m_dialog).clear();
        for (int i = 0; i < 50; ++i) {
            m_dialog->AppendLog(QStringLiteral("line %1").arg(i));
        }
        QCOMPARE(LogMessages(*m_dialog).size(), 50);  // exactly full: nothing dropped yet
        QCOMPARE(log.DroppedLines(), 0);
        for (int i = 50; i < 175; ++i) {
            m_dialog->AppendLog(QStringLiteral("line %1").arg(i));
        }

        const QStringList lines = LogMessages(*m_dialog);
        // The 50 lines kept and, in front of them, the notice about the dropped ones. The notice
        // does not count against the limit.
        QCOMPARE(lines.size(), 51);
        QCOMPARE(log.DroppedLines(), 125);
        QVERIFY2(lines[0].contains(QStringLiteral("50")), qPrintable(lines[0]));
        if (toFile) {
            // The notice names the file that holds every line.
            QVERIFY2(lines[0].contains(QDir::toNativeSeparators(m_dialog->LogFilePath())),
                     qPrintable(lines[0]));
            // The two spaces that end the stamp are part of the pattern, so only the test's own
            // lines are counted and not what the log says about its folder.
            QCOMPARE(QString::fromUtf8(FileBytes(m_dialog->LogFilePath()))
                         .count(QStringLiteral("  line ")),
                     175);
        } else {
            // With no file to name, the notice quotes the context menu's entry that turns the log
            // file on. A change of that entry's text has to be made here as well.
            QVERIFY2(lines[0].contains(QStringLiteral("记录日志到文件")), qPrintable(lines[0]));
        }
        for (int i = 1; i <= 50; ++i) {
            QCOMPARE(lines[i], QStringLiteral("line %1").arg(124 + i));
        }
        // Turning the file on later changes the notice to say where it is.
        if (!toFile) {
            m_dialog->SetLogFolder(folder.path());
            m_dialog->SetLogToFile(true);
            // One more line is added before the notice is read again: the test asks for the new
            // wording by the next line, not at the moment of the switch.
            m_dialog->AppendLog(QStringLiteral("after"));
            const QString notice = LogMessages(*m_dialog).first();
            QVERIFY2(notice.contains(QDir::toNativeSeparators(m_dialog->LogFilePath())),
                     qPrintable(notice));
        }
    }

    void scrolledUpInAFullPaneThePlaceIsKeptWhileOlderLinesGo() {
        m_dialog->SetMaxLogLines(60);
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        for (int i = 0; i < 80; ++i) {
            m_dialog->AppendLog(QStringLiteral("line %1").arg(i));
        }
        QScrollBar& bar = *pane.verticalScrollBar();
        bar.setValue(bar.maximum() / 2);
        const QString topLine = pane.cursorForPosition(QPoint(2, 2)).block().text();
        const int topNumber = topLine.mid(topLine.lastIndexOf(QLatin1Char(' ')) + 1).toInt();
        // Makes sure that the loop below runs at least five times, since it adds topNumber - 21
        // lines.
        QVERIFY2(topNumber > 25, qPrintable(topLine));
        // Lines come and the oldest go, up to the one the user reads.
        const int more = topNumber - 21;
        for (int i = 80; i < 80 + more; ++i) {
            m_dialog->AppendLog(QStringLiteral("line %1").arg(i));
            QCOMPARE(pane.cursorForPosition(QPoint(2, 2)).block().text(), topLine);
        }
        QCOMPARE(m_dialog->Log().DroppedLines(), 20 + more);
        QVERIFY(ChildOf<QToolButton>(*m_dialog, "newLinesButton").isVisible());
    }

    void theLogFileHoldsEveryLineStampedToTheMillisecond() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString logs = folder.filePath(QStringLiteral("日志"));
        // One settings object serves all three windows in turn, so that what one window stores is
        // what the next one starts from.
        WindowSettings settings(folder.filePath(QStringLiteral("korvan.ini")));
        {
            CKorvanDlg dialog({}, FakePorts({}), &settings);
            QVERIFY(!dialog.IsLoggingToFile());
            QCOMPARE(dialog.LogFolder(), CKorvanDlg::DefaultLogFolder());
            dialog.AppendLog(QStringLiteral("before"));  // not in any file
            dialog.SetLogFolder(logs);
            dialog.SetLogToFile(true);
            const QStringList texts = {QStringLiteral("正在打开串口..."),
                                       QStringLiteral("TRACE:rssi=-71 dBm, 100%"), QString(),
                                       QStringLiteral("数据已保存，正在重启设备...")};
            for (const QString& text : texts) {
                dialog.AppendLog(text);
            }
            // The path is asked for while logging is on.
            const QString path = dialog.LogFilePath();
            QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(logs).absoluteFilePath());
            QVERIFY2(
                QRegularExpression(QStringLiteral("korvan-\\d{8}\\.log$")).match(path).hasMatch(),
                qPrintable(path));
            // Already on disk while the window is open.
            const QStringList lines =
                QString::fromUtf8(FileBytes(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            // The first line is the log's own, about the folder. The line with the empty text is
            // still there, because its stamp keeps it from being an empty part; only the piece
            // after the last break is skipped.
            QCOMPARE(lines.size(), texts.size() + 1);
            const QRegularExpression stamp(
                QStringLiteral("^\\d{4}-\\d\\d-\\d\\d [0-2]\\d:[0-5]\\d:[0-5]\\d\\.\\d{3}  "));
            QVERIFY2(lines[0].contains(QStringLiteral("日志记录到文件夹")), qPrintable(lines[0]));
            for (qsizetype i = 0; i < texts.size(); ++i) {
                const auto match = stamp.match(lines[i + 1]);
                QVERIFY2(match.hasMatch(), qPrintable(lines[i + 1]));
                // The stamp is cut off by the length that matched, as the file's stamp, with its
                // date and milliseconds, is longer than the pane's ten characters.
                QCOMPARE(lines[i + 1].mid(match.capturedLength()), texts[i]);
            }
            QVERIFY(!FileBytes(path).contains("before"));
        }
        // Remembered: the next window writes to the same folder from its start.
        {
            CKorvanDlg dialog({}, FakePorts({}), &settings);
            QVERIFY(dialog.IsLoggingToFile());
            QCOMPARE(dialog.LogFolder(), logs);
            dialog.AppendLog(QStringLiteral("second window"));
            QVERIFY(FileBytes(dialog.LogFilePath()).contains("  second window\n"));
            dialog.SetLogToFile(false);
            dialog.AppendLog(QStringLiteral("not written"));
            // Logging is off by now, so the file is found by listing the folder instead of asking
            // the window for its path.
            QVERIFY(!FileBytes(QDir(logs).filePath(QDir(logs).entryList(QDir::Files).value(0)))
                         .contains("not written"));
        }
        CKorvanDlg third({}, FakePorts({}), &settings);
        // Switching the file off is remembered just as switching it on was.
        QVERIFY(!third.IsLoggingToFile());
    }

    void aLogFileThatCannotBeWrittenIsSaidOnce() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString blocker = folder.filePath(QStringLiteral("file"));
        QFile block(blocker);
        QVERIFY(block.open(QIODevice::WriteOnly));
        block.close();
        // A regular file stands where the parent folder should be, so the folder cannot be made
        // whatever rights the test runs with. Taking away write permission would not stop a test
        // run as root.
        m_dialog->SetLogFolder(blocker + QStringLiteral("/logs"));
        m_dialog->SetLogToFile(true);
        for (int i = 0; i < 5; ++i) {
            m_dialog->AppendLog(QStringLiteral("line %1").arg(i));
        }
        const QStringList failures =
            LogMessages(*m_dialog).filter(QStringLiteral("日志文件写入失败"));
        QCOMPARE(failures.size(), 1);
        // The failure costs the pane nothing: each of the five lines is still shown.
        QCOMPARE(LogMessages(*m_dialog).filter(QStringLiteral("line ")).size(), 5);
    }

    // Removes the folder under a log file in use, then brings it back, and follows the two
    // notices: one when writing fails and one when it works again, with the number of lines lost
    // in between.
    void aLogFolderRemovedWhileWritingIsSaidRetriedAndTheLossCounted() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString logs = folder.filePath(QStringLiteral("logs"));
        m_dialog->SetLogFolder(logs);
        m_dialog->SetLogToFile(true);
        m_dialog->AppendLog(QStringLiteral("kept before"));
        const QString path = m_dialog->LogFilePath();
        QVERIFY(FileBytes(path).contains("  kept before\n"));

        // On Unix a file that is already open can still be written after its name is gone, so a
        // successful write alone would not show that the lines are lost.
        QVERIFY(QDir(logs).removeRecursively());
        for (int i = 0; i < 5; ++i) {
            m_dialog->AppendLog(QStringLiteral("lost %1").arg(i));
        }
        QCOMPARE(LogMessages(*m_dialog).filter(QStringLiteral("日志文件写入失败")).size(), 1);
        // The folder stays away until the test makes it again: the failing lines do not bring it
        // back by themselves.
        QVERIFY(!QDir(logs).exists());

        QVERIFY(QDir().mkpath(logs));
        int retries = 0;
        // Each call adds a line, which gives the log an occasion to try the file again, and then
        // counts the recovery notices. Calling it has an effect, so the number of calls matters
        // below.
        const auto recovered = [&] {
            m_dialog->AppendLog(QStringLiteral("retry %1").arg(retries++));
            return LogMessages(*m_dialog).filter(QStringLiteral("日志文件恢复写入")).size();
        };
        // The macro evaluates its expression once more after it has come true, so at least one
        // further line follows the recovery. That line must not add a second notice.
        QTRY_VERIFY_WITH_TIMEOUT(recovered() == 1, 20000);
        QCOMPARE(LogMessages(*m_dialog).filter(QStringLiteral("日志文件写入失败")).size(), 1);
        const QByteArray file = FileBytes(path);
        QVERIFY(file.contains("  retry " + QByteArray::number(retries - 1) + "\n"));
        // The notice counts exactly the lines the file does not hold.
        int lost = 5;
        for (int i = 0; i < retries - 1; ++i) {
            lost += file.contains("  retry " + QByteArray::number(i) + "\n") ? 0 : 1;
        }
        const QString notice =
            LogMessages(*m_dialog).filter(QStringLiteral("日志文件恢复写入")).value(0);
        QVERIFY2(notice.contains(QStringLiteral("：%1 行").arg(lost)), qPrintable(notice));
    }

    void findSelectsTheNextMatchAndWrapsAround() {
        for (int i = 0; i < 200; ++i) {
            m_dialog->AppendLog(i % 50 == 7 ? QStringLiteral("TRACE:CSQ=%1 found").arg(i)
                                            : QStringLiteral("line %1").arg(i));
        }
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        // The keys start in the grid, to show that Ctrl+F works from there and that Esc gives the
        // focus back to where it was.
        Grid(*m_dialog).setFocus();
        QTest::keyClick(&Grid(*m_dialog), Qt::Key_F, Qt::ControlModifier);
        auto& findEdit = ChildOf<QLineEdit>(*m_dialog, "logFindEdit");
        QVERIFY(findEdit.isVisible());
        QCOMPARE(QApplication::focusWidget(), &findEdit);
        // Typed in lower case although the log has "CSQ=": the search ignores case.
        QTest::keyClicks(&findEdit, QStringLiteral("csq="));

        QStringList found;
        for (int i = 0; i < 5; ++i) {
            QTest::keyClick(&findEdit, Qt::Key_Return);
            const QTextCursor match = pane.textCursor();
            QCOMPARE(match.selectedText().toLower(), QStringLiteral("csq="));
            found.append(match.block().text().mid(10));
            // Highlighted and in view.
            QCOMPARE(pane.extraSelections().size(), 1);
            QCOMPARE(pane.extraSelections()[0].cursor.selectionStart(), match.selectionStart());
            QVERIFY(pane.viewport()->rect().contains(pane.cursorRect(match)));
        }
        QCOMPARE(found,
                 (QStringList{"TRACE:CSQ=7 found", "TRACE:CSQ=57 found", "TRACE:CSQ=107 found",
                              "TRACE:CSQ=157 found", "TRACE:CSQ=7 found"}));
        QCOMPARE(QApplication::focusWidget(), &findEdit);
        QVERIFY(!m_dialog->Log().FindNext(QStringLiteral("nowhere")));

        // Esc closes the bar, not the window, and the keys go back to the grid.
        QTest::keyClick(&findEdit, Qt::Key_Escape);
        QVERIFY(!findEdit.isVisible());
        QVERIFY(m_dialog->isVisible());
        QCOMPARE(QApplication::focusWidget(), &Grid(*m_dialog));
        // Closing the bar takes the highlight away with it.
        QVERIFY(pane.extraSelections().isEmpty());
    }

    void contextMenuOpensTheLogFolder() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString logs = folder.filePath(QStringLiteral("logs"));
        m_dialog->SetLogFolder(logs);
        UrlCatcher catcher;
        // From here on, opening a file URL calls the catcher's slot instead of starting a program
        // on the desktop.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
        // Armed before the event is sent, because the menu's loop runs inside sendEvent(): code
        // after that call does not run until the menu has closed.
        WhenShown([] { return QApplication::activePopupWidget(); },
                  [&](QWidget* popup) {
                      auto* open =
                          popup->findChild<QAction*>(QStringLiteral("openLogFolderAction"));
                      QVERIFY(open != nullptr);
                      // Making the entry active and pressing Return triggers it the way a user's
                      // keyboard does, and closes the menu, which lets sendEvent() return.
                      static_cast<QMenu*>(popup)->setActiveAction(open);
                      QTest::keyClick(popup, Qt::Key_Return);
                  });
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        const QPoint inside(20, 5);
        QContextMenuEvent request(QContextMenuEvent::Mouse, inside,
                                  pane.viewport()->mapToGlobal(inside));
        QCoreApplication::sendEvent(pane.viewport(), &request);
        // The catcher lives on this function's stack, so the handler has to go before the function
        // ends, or a later URL would be sent to a dead object.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

        QCOMPARE(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(logs)});
        QVERIFY(QFileInfo(logs).isDir());  // made, so that there is something to open
    }

    void caretStopsBlinkingWhenIdleAndBlinksAgainOnInput() {
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        CaretBlinkPause& pause = ChildOf<CaretBlinkPause>(*m_dialog, "caretBlinkPause");
        const int desktopFlashTime = QGuiApplication::styleHints()->cursorFlashTime();
        // A desktop set to a steady caret reports 0. The waits below would then measure nothing,
        // so the test stops here.
        QVERIFY(desktopFlashTime > 0);
        pane.setFocus();
        m_dialog->AppendLog(QStringLiteral("正在获取参数..."));
        QVERIFY(pane.hasFocus());
        PaintCounter counter(pane.viewport());
        // A short idle time keeps the test quick, yet leaves enough room for the blinks counted
        // next.
        pause.SetIdleMs(400);

        // Blinking while things happen.
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints >= 2, 3000);

        QTRY_VERIFY_WITH_TIMEOUT(pause.IsPaused(), 3000);
        // The pause works through the application's flash time: 0 means a caret that does not
        // blink. The value is shared by all widgets, which is why it has to be put back later.
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), 0);
        const QString shown = pane.toPlainText();
        const int position = pane.textCursor().position();
        // Two blink periods without a single repaint of the pane.
        QCoreApplication::processEvents();
        // Paints still queued from the moment of pausing are handled first and not counted.
        counter.paints = 0;
        QTest::qWait(desktopFlashTime * 2);
        QCOMPARE(counter.paints, 0);
        // The caret stays drawn where it was, the pane and the focus are as they were.
        QVERIFY(CaretDrawnAtEnd(pane));
        QCOMPARE(pane.toPlainText(), shown);
        // The pause only stops the blinking; the cursor has not been moved to get there.
        QCOMPARE(pane.textCursor().position(), position);
        QCOMPARE(QApplication::focusWidget(), &pane);

        // A key (here one that types nothing) and the caret blinks again.
        QTest::keyClick(&pane, Qt::Key_Shift);
        QVERIFY(!pause.IsPaused());
        // The desktop's own value is back, not some default.
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), desktopFlashTime);
        QTRY_VERIFY_WITH_TIMEOUT(counter.paints >= 2, 3000);
        QCOMPARE(pane.toPlainText(), shown);

        // A new log line wakes it too.
        QTRY_VERIFY_WITH_TIMEOUT(pause.IsPaused(), 3000);
        m_dialog->AppendLog(QStringLiteral("TRACE:csq=21"));
        QVERIFY(!pause.IsPaused());
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), desktopFlashTime);

        // Closing the window while paused leaves the desktop's flash time behind.
        QTRY_VERIFY_WITH_TIMEOUT(pause.IsPaused(), 3000);
        // The pane and the pause object die with the window, so after this line only the flash
        // time, which belongs to the application, may be looked at.
        m_dialog.reset();
        QCOMPARE(QGuiApplication::styleHints()->cursorFlashTime(), desktopFlashTime);
    }

    void aStreamOfLinesKeepsTheCaretBlinkingUntilItStops() {
        CaretBlinkPause& pause = ChildOf<CaretBlinkPause>(*m_dialog, "caretBlinkPause");
        pause.SetIdleMs(300);
        // A line every 50 ms for a second: never idle for 300 ms, so never paused.
        int lines = 0;
        bool pausedWhileStreaming = false;
        QTimer stream;
        connect(&stream, &QTimer::timeout, this, [&] {
            // Looked at before the next line is added, since that line would end a pause and hide
            // it. The flag keeps a pause seen at any tick.
            pausedWhileStreaming = pausedWhileStreaming || pause.IsPaused();
            if (lines < 20) {
                m_dialog->AppendLog(QStringLiteral("TRACE:#%1").arg(lines++));
            }
        });
        stream.start(50);
        QTRY_COMPARE_WITH_TIMEOUT(lines, 20, 5000);
        stream.stop();
        QVERIFY(!pausedWhileStreaming);
        QVERIFY(!pause.IsPaused());
        // Once the stream stops, the idle time runs from its last line.
        QElapsedTimer sinceLast;
        // This clock starts only when the wait above has noticed the twentieth line, by which time
        // part of the 300 ms may be over. Hence the lower limit of 250 below.
        sinceLast.start();
        QTRY_VERIFY_WITH_TIMEOUT(pause.IsPaused(), 3000);
        QVERIFY2(sinceLast.elapsed() >= 250, qPrintable(QString::number(sinceLast.elapsed())));
    }

    // Sends 200 lines far faster than frames come and counts both the changes of the document and
    // the paints of its viewport. Both have to follow the number of frames, while the text still
    // has each line in its place.
    void aStreamOfLinesGoesInOnceAFrameWholeAndInOrder() {
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        // The keys elsewhere: the pane's caret would add a paint per blink.
        ChildOf<QWidget>(*m_dialog, "grid").setFocus();
        QTRY_VERIFY(!pane.hasFocus());
        int changes = 0;
        connect(pane.document(), &QTextDocument::contentsChange, this,
                [&changes](int, int, int) { ++changes; });
        PaintCounter counter(pane.viewport());

        // A unit's trace: one line per event, one every 2 ms.
        const int lines = 200;
        int sent = 0;
        QTimer stream;
        connect(&stream, &QTimer::timeout, this, [&] {
            // The timer may fire again before the wait below stops it, so the count is limited
            // here.
            if (sent < lines) {
                m_dialog->AppendLog(QStringLiteral("TRACE:#%1").arg(sent++));
            }
        });
        QElapsedTimer elapsed;
        elapsed.start();
        stream.start(2);
        QTRY_COMPARE_WITH_TIMEOUT(sent, lines, 20000);
        stream.stop();
        // Every line reaches the pane by itself (one block each and the empty last one), in
        // order, and the end is in view.
        QTRY_COMPARE(pane.document()->blockCount(), lines + 1);
        // Taken after the last line is in, so the time covers the frame that brought it.
        const qint64 streamMs = elapsed.elapsed();
        const QStringList shown = LogMessages(*m_dialog);
        for (int i = 0; i < lines; ++i) {
            QCOMPARE(shown[i], QStringLiteral("TRACE:#%1").arg(i));
        }
        QVERIFY(pane.viewport()->rect().contains(LastLineRect(pane)));
        QVERIFY(ChildOf<QToolButton>(*m_dialog, "newLinesButton").isHidden());

        // The document changed, and the pane was drawn, about once a frame, not once a line.
        QCoreApplication::processEvents();
        // The time in frames, and a few more for the partial ones at both ends. If a frame took 16
        // ms, a stream of 800 ms could make 50 + 3 = 53 changes, against 200 when each line went
        // in alone.
        const int frames = int(streamMs / LogPane::FRAME_MS) + 3;
        QVERIFY2(changes <= frames, qPrintable(QStringLiteral("%1 changes in %2 ms for %3 lines")
                                                   .arg(changes)
                                                   .arg(streamMs)
                                                   .arg(lines)));
        QVERIFY2(
            counter.paints <= frames + 2,
            qPrintable(QStringLiteral("%1 paints in %2 ms").arg(counter.paints).arg(streamMs)));
    }

    // Lines added between BeginBatch() and EndBatch() stay out of the pane and then go in as a
    // single change of the document.
    void theLinesOfABatchGoInTogetherAtTheEnd() {
        LogPane& log = m_dialog->Log();
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        QTest::qWait(2 * LogPane::FRAME_MS);  // a quiet spell: the next lines go in at once
        int changes = 0;
        connect(pane.document(), &QTextDocument::contentsChange, this,
                [&changes](int, int, int) { ++changes; });
        // One delivery of queued events: each of its lines alone would go in by itself.
        log.BeginBatch();
        for (int i = 0; i < 50; ++i) {
            m_dialog->AppendLog(QStringLiteral("TRACE:#%1").arg(i));
        }
        // Read from the pane reference, because LogEdit() would flush in the middle of the batch.
        QVERIFY(!pane.toPlainText().contains(QStringLiteral("TRACE:#0")));
        log.EndBatch();
        // Checked before LogMessages() is called, as its flush could otherwise be what put the
        // lines in.
        QCOMPARE(changes, 1);
        const QStringList shown = LogMessages(*m_dialog);
        QVERIFY(shown.size() >= 50);
        for (int i = 0; i < 50; ++i) {
            // Counted from the end, so that the batch has to be the newest text whatever stands
            // before it.
            QCOMPARE(shown[shown.size() - 50 + i], QStringLiteral("TRACE:#%1").arg(i));
        }
    }

    // Makes a line that is accepted but not yet shown, and checks that saving and searching both
    // take it into account instead of working on the pane's older text.
    void aLineWaitingForItsFrameIsSavedAndFound() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        LogPane& log = m_dialog->Log();
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        // A line in an event of its own right after the pane changed waits for the frame (a
        // machine slow enough to take a frame between two calls gets another try).
        QString waiting;
        for (int attempt = 0; attempt < 50 && waiting.isEmpty(); ++attempt) {
            m_dialog->AppendLog(QStringLiteral("changed %1").arg(attempt));
            log.Flush();
            QCoreApplication::sendPostedEvents(&log);  // the event under way has ended
            const QString text = QStringLiteral("TRACE:waiting %1").arg(attempt);
            m_dialog->AppendLog(text);
            // The pane is read without a flush: a text that is missing here is one that waits.
            if (!pane.toPlainText().contains(text)) {
                waiting = text;
            }
        }
        QVERIFY(!waiting.isEmpty());

        const QString path = folder.filePath(QStringLiteral("saved.log"));
        // Saving has to put the waiting line in by itself; the test does not flush before it.
        QVERIFY(m_dialog->SaveLog(path));
        QVERIFY2(QString::fromUtf8(FileBytes(path)).contains(waiting), qPrintable(waiting));
        QVERIFY(log.FindNext(waiting));
        QCOMPARE(pane.textCursor().selectedText(), waiting);
        // Put in once, not again by its frame.
        QTest::qWait(3 * LogPane::FRAME_MS);
        // The frame that was due for the line passes meanwhile and must find nothing left to add.
        QCOMPARE(pane.toPlainText().count(waiting), 1);
    }

    void aStreamIsInTheLogFileBeforeItShowsAndAtTheClose() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        WindowSettings settings(folder.filePath(QStringLiteral("korvan.ini")));
        const QString logs = folder.filePath(QStringLiteral("logs"));
        QString path;
        QString waiting;
        int lines = 0;
        {
            // The window lives in a block of its own, so that its closing, and what that writes,
            // is over before the file is read at the end.
            CKorvanDlg dialog({}, FakePorts({}), &settings);
            dialog.SetLogFolder(logs);
            dialog.SetLogToFile(true);
            path = dialog.LogFilePath();
            QVERIFY(!path.isEmpty());
            // Whenever the pane changes, every line it shows is in the file already.
            QPlainTextEdit& pane = LogEdit(dialog);
            QStringList behind;
            const auto check =
                connect(pane.document(), &QTextDocument::contentsChange, this, [&](int, int, int) {
                    // Runs inside the change itself and reads the file from disk, so a line that
                    // is shown first and written a moment later is caught.
                    const QByteArray file = FileBytes(path);
                    for (const QString& shown : LogMessages(dialog)) {
                        // Compared without the stamps, whose form differs between pane and file.
                        // The two spaces and the break around the text make it a whole line: "#1"
                        // does not pass for "#10".
                        if (!file.contains(("  " + shown + "\n").toUtf8())) {
                            behind << shown;
                        }
                    }
                });
            // A unit's trace: one line per event, one every 2 ms, so that most wait for a frame.
            QTimer stream;
            connect(&stream, &QTimer::timeout, this, [&] {
                if (lines < 100) {
                    dialog.AppendLog(QStringLiteral("TRACE:#%1").arg(lines++));
                }
            });
            stream.start(2);
            QTRY_COMPARE_WITH_TIMEOUT(lines, 100, 20000);
            stream.stop();
            QTRY_VERIFY(LogMessages(dialog).contains(QStringLiteral("TRACE:#99")));
            // The check writes to a list that is destroyed before the window at the end of the
            // block, so it must not be called by changes that come with the closing.
            disconnect(check);
            QVERIFY2(behind.isEmpty(), qPrintable(behind.join(QLatin1Char(','))));

            // A line still waiting for its frame when the window closes.
            for (int attempt = 0; attempt < 50 && waiting.isEmpty(); ++attempt) {
                dialog.Log().Flush();
                QCoreApplication::sendPostedEvents(&dialog.Log());  // the event has ended
                const QString text = QStringLiteral("TRACE:last %1").arg(attempt);
                dialog.AppendLog(text);
                if (!pane.toPlainText().contains(text)) {
                    waiting = text;
                }
            }
            // Without a waiting line the closing of the window would have nothing to prove.
            QVERIFY(!waiting.isEmpty());
        }
        // Every line once, in order, the waiting one last.
        QStringList traces;
        for (const QString& line : QString::fromUtf8(FileBytes(path)).split(QLatin1Char('\n'))) {
            // Lines of the log's own, such as the one about the folder, have no trace mark and are
            // passed over. Adding 2 skips the spaces that end the stamp.
            const qsizetype at = line.indexOf(QStringLiteral("  TRACE:"));
            if (at >= 0) {
                traces << line.mid(at + 2);
            }
        }
        QCOMPARE(traces.size(), lines + 1);
        for (int i = 0; i < lines; ++i) {
            QCOMPARE(traces[i], QStringLiteral("TRACE:#%1").arg(i));
        }
        QVERIFY(traces.last().startsWith(QStringLiteral("TRACE:last ")));
        QCOMPARE(traces.last(), waiting);
    }

    void savedLogIsEveryLineAsShownInUtf8() {
        // Texts that a careless writer would change: Chinese characters, a percent sign and
        // written-out escapes, a very long line, outer spaces and an empty text.
        const QStringList texts = {
            QStringLiteral("正在打开串口..."),
            QStringLiteral("TRACE:rssi=-71 dBm, 100% \\r\\n"),
            QString(5000, QLatin1Char('x')),
            QStringLiteral("  padded  "),
            QString(),
            QStringLiteral("数据已保存，正在重启设备..."),
        };
        for (const QString& text : texts) {
            m_dialog->AppendLog(text);
        }
        // Taken before saving, since a successful save adds a line of its own to the pane.
        const QString shown = LogEdit(*m_dialog).toPlainText();
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("单元 7.log"));

        QVERIFY(m_dialog->SaveLog(path));

        const QByteArray saved = FileBytes(path);
        // Byte for byte the pane's text in UTF-8, with plain line feeds and no byte order mark.
        QCOMPARE(saved, shown.toUtf8());
        const QStringList lines = QString::fromUtf8(saved).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), texts.size() + 1);
        QCOMPARE(lines.last(), QString());
        for (qsizetype i = 0; i < texts.size(); ++i) {
            QVERIFY2(LogStamp().match(lines[i]).hasMatch(), qPrintable(lines[i]));
            QCOMPARE(lines[i].mid(10), texts[i]);
        }
        // The pane says where the log went; that line came after the file was written.
        QCOMPARE(LogMessages(*m_dialog).last(),
                 QStringLiteral("日志已保存到 %1").arg(QDir::toNativeSeparators(path)));
        // Nothing else is left in the folder: the temporary file became the log.
        QCOMPARE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList{QStringLiteral("单元 7.log")});
    }

    void savingReplacesAFileWholeAndAFailureChangesNothing() {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("unit.log"));
        {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // The old file is much longer than the new log, so writing over its start without
            // cutting the rest would leave a tail of "o" for the comparison to find.
            old.write(QByteArray(100000, 'o'));
        }
        m_dialog->AppendLog(QStringLiteral("正在获取参数..."));
        const QString shown = LogEdit(*m_dialog).toPlainText();
        QVERIFY(m_dialog->SaveLog(path));
        QCOMPARE(FileBytes(path), shown.toUtf8());

        // A folder where the file should go, and a folder that does not exist: the log says
        // so, and what was there stays as it was.
        const QString blocked = folder.filePath(QStringLiteral("blocked"));
        QVERIFY(QDir().mkdir(blocked));
        const QString missing = folder.filePath(QStringLiteral("no/such/folder/unit.log"));
        // Two ways to fail: the name is taken by a folder, or the folder around it is not there.
        // In both, the result is false and the reason goes into the log.
        for (const QString& target : {blocked, missing}) {
            QVERIFY(!m_dialog->SaveLog(target));
            const QString last = LogMessages(*m_dialog).last();
            QVERIFY2(
                last.startsWith(
                    QStringLiteral("日志保存失败：%1（").arg(QDir::toNativeSeparators(target))),
                qPrintable(last));
            // The seven characters before the path and the two brackets make 9, so a longer line
            // is one that has a reason between the brackets.
            QVERIFY2(last.endsWith(QStringLiteral("）")) && last.size() > target.size() + 9,
                     qPrintable(last));
        }
        QVERIFY(QFileInfo(blocked).isDir());
        // No temporary file was left inside the folder that was in the way.
        QVERIFY(QDir(blocked).isEmpty());
        QCOMPARE(FileBytes(path), shown.toUtf8());
        QCOMPARE(QDir(folder.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 (QStringList{QStringLiteral("blocked"), QStringLiteral("unit.log")}));
    }

    void contextMenuSavesTheLogThroughAFileDialog() {
        m_dialog->AppendLog(QStringLiteral("TRACE:csq=21"));
        QPlainTextEdit& pane = LogEdit(*m_dialog);
        // Taken before the menu opens, since the line that reports the save comes into the pane
        // later and is not part of the file.
        const QString shown = pane.toPlainText();
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString chosen = folder.filePath(QStringLiteral("field.log"));

        QStringList menuTexts;
        QString suggested;
        // The answers are nested: this one waits for the menu, and while it runs it arms the next
        // one for the file dialog, before Return opens it.
        WhenShown([] { return QApplication::activePopupWidget(); },
                  [&](QWidget* popup) {
                      auto* menu = qobject_cast<QMenu*>(popup);
                      QVERIFY(menu != nullptr);
                      for (QAction* action : menu->actions()) {
                          if (!action->isSeparator()) {
                              menuTexts.append(action->text());
                          }
                      }
                      WhenShown([] { return QApplication::activeModalWidget(); },
                                [&](QWidget* modal) {
                                    auto* dialog = qobject_cast<QFileDialog*>(modal);
                                    // The cast succeeds only for Qt's own dialog widget, which the
                                    // test can fill in.
                                    QVERIFY(dialog != nullptr);
                                    // The suggested name is read first, because selecting another
                                    // file replaces it.
                                    suggested = dialog->selectedFiles().value(0);
                                    dialog->selectFile(chosen);
                                    // QFileDialog declares accept() protected while QDialog has it
                                    // public. The call through the base class is allowed, and
                                    // being virtual it still runs the file dialog's version.
                                    static_cast<QDialog*>(dialog)->accept();
                                });
                      auto* save = menu->findChild<QAction*>(QStringLiteral("saveLogAction"));
                      QVERIFY(save != nullptr);
                      menu->setActiveAction(save);
                      QTest::keyClick(menu, Qt::Key_Return);
                  });
        const QPoint inside(20, 5);
        QContextMenuEvent request(QContextMenuEvent::Mouse, inside,
                                  pane.viewport()->mapToGlobal(inside));
        QCoreApplication::sendEvent(pane.viewport(), &request);

        // The editing entries are still there, then the log's own.
        QVERIFY2(menuTexts.size() > 3, qPrintable(menuTexts.join(QLatin1Char('|'))));
        // The list is cut at the save entry, so the editing entries in front, whose texts are Qt's
        // own, are not compared.
        QCOMPARE(
            menuTexts.mid(menuTexts.indexOf(QStringLiteral("保存日志…"))),
            (QStringList{"保存日志…", "查找…", "记录日志到文件", "日志文件夹…", "打开日志文件夹"}));
        // The suggested name carries date and time, as in korvan-20240131-093005.log, which keeps
        // it apart from the daily log file's name with a date alone.
        QVERIFY2(QRegularExpression(QStringLiteral("/korvan-\\d{8}-\\d{6}\\.log$"))
                     .match(suggested)
                     .hasMatch(),
                 qPrintable(suggested));
        // Waits for the file, so that the test does not depend on the save being done when the
        // menu's loop returns.
        QTRY_VERIFY(QFileInfo::exists(chosen));
        QCOMPARE(FileBytes(chosen), shown.toUtf8());
    }

private:
    // The window under test, made by init() and destroyed by cleanup(). Tests that need stored
    // settings make windows of their own beside it.
    std::unique_ptr<CKorvanDlg> m_dialog;
};

// The classes with Q_OBJECT are defined in this source file, so moc's output for them is included
// below, after their definitions.
QTEST_MAIN(LogPaneTest)
#include "log_pane_test.moc"
