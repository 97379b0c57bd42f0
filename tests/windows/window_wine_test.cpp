// The main window for Windows, under Wine with the Windows platform plugin: scripts/test-windows
// maps COM5 to korvan-sim and runs this program on a virtual display. The window is the one
// korvan.exe shows; the test finds its controls by their object names and drives them as a
// technician would: Connect fills the grid, Save is acknowledged.
//
//   KORVAN_WINE_PORT     the port (default COM5)
//   KORVAN_SIM_CONTROL   a folder shared with the script: once the save is acknowledged the
//                        test writes "window-ready" there (the window's frame: x y width
//                        height) and keeps the window on screen until the script has taken
//                        its picture and written "window-shot"
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <memory>

#include "platform/code_page.h"
#include "settings/grid_ctrl.h"
#include "shell/korvan_dlg.h"

namespace {

constexpr int REPORT_TIMEOUT_MS = 20000;
constexpr int SAVE_TIMEOUT_MS = 15000;
constexpr int SCREENSHOT_TIMEOUT_MS = 60000;

const QString SAVED = QStringLiteral("数据已保存，正在重启设备...");
const QString VERIFIED = QStringLiteral("校验通过：设备已保存全部参数。");

QString PortName() {
    const QString port = qEnvironmentVariable("KORVAN_WINE_PORT");
    return port.isEmpty() ? QStringLiteral("COM5") : port;
}

}  // namespace

class WindowWineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { InitActiveCodePage(); }

    void connectFillsTheGridAndSaveIsAcknowledged() {
        // The port enumeration finds nothing under Wine; the port named on the command line
        // is listed first all the same, as korvan.exe COM5 lists it.
        CKorvanDlg dialog(PortName());
        dialog.move(0, 0);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Korvan"));
        // The Windows look, from styles\qwindowsvistastyle.dll, not Qt's own Fusion.
        QCOMPARE(dialog.style()->name(), QStringLiteral("windowsvista"));

        auto* connectButton = dialog.findChild<QPushButton*>(QStringLiteral("connectButton"));
        auto* saveButton = dialog.findChild<QPushButton*>(QStringLiteral("saveButton"));
        auto* log = dialog.findChild<QPlainTextEdit*>(QStringLiteral("logEdit"));
        auto* grid = dialog.findChild<CGridCtrl*>(QStringLiteral("grid"));
        QVERIFY(connectButton && saveButton && log && grid);
        QVERIFY(!saveButton->isEnabled());

        QTest::mouseClick(connectButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(saveButton->isEnabled(), REPORT_TIMEOUT_MS);
        // Every row of the value column holds what the unit reported; the serial number is
        // never empty.
        QVERIFY(!dialog.GetValueText(1).empty());

        QTest::mouseClick(saveButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().contains(SAVED), SAVE_TIMEOUT_MS);
        // With the check after saving on (the default), the restarted unit reports again; the
        // verify ends the exchange: the port is closed and Connect reads the next unit.
        QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().contains(VERIFIED), SAVE_TIMEOUT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(connectButton->isEnabled(), SAVE_TIMEOUT_MS);
        QVERIFY(!saveButton->isEnabled());
        QVERIFY(!dialog.GetValueText(1).empty());

        const QString control = qEnvironmentVariable("KORVAN_SIM_CONTROL");
        if (!control.isEmpty()) {
            const QDir folder(control);
            // Where the window is on the screen, frame included, for the picture.
            const QRect frame = dialog.frameGeometry();
            QFile ready(folder.filePath(QStringLiteral("window-ready")));
            QVERIFY(ready.open(QIODevice::WriteOnly));
            ready.write(QStringLiteral("%1 %2 %3 %4\n")
                            .arg(frame.x())
                            .arg(frame.y())
                            .arg(frame.width())
                            .arg(frame.height())
                            .toUtf8());
            ready.close();
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(folder.filePath(QStringLiteral("window-shot"))),
                                     SCREENSHOT_TIMEOUT_MS);
        }
    }
};

QTEST_MAIN(WindowWineTest)
#include "window_wine_test.moc"
