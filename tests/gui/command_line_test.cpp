/*
 * Starts the korvan program as a child process once per table row and compares its exit code and
 * both output streams with what the row expects. The data slot fills the table; QtTest then runs
 * the slot of the same base name for each row, which fetches the columns by name, builds an
 * environment with a controlled display setting and waits for the program to end. The rows share
 * no state, so they can be added, removed or reordered freely.
 */
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

// korvan itself, started without a display as over SSH: what it answers before Qt's platform
// would need one, and the one sentence it gives when the window cannot be shown.
class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void answersWithoutDisplay_data() {
        QTest::addColumn<QString>("display");  // DISPLAY to set, empty for none
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");  // regular expressions over the whole stream
        QTest::addColumn<QString>("err");

        // A dot does not match a line break here, so (.|\n)* is what lets the pattern span the
        // lines of the help. It also fixes an order: --version must be listed before --screenshot.
        const QString usage = QStringLiteral(
            "^Usage: korvan \\[options\\] \\[DEVICE\\]\\n(.|\\n)*"
            "--version(.|\\n)*--screenshot(.|\\n)*\\n$");
        const QString version = QStringLiteral("^korvan " KORVAN_VERSION "\\n$");
        // Begins with a line break, so it can be appended straight to an error sentence: nothing
        // may stand between the end of that sentence and the hint.
        const QString hint = QStringLiteral("\\nTry 'korvan --help' for the options.\\n$");
        const QString noDisplay = QStringLiteral(
            "^korvan: no display to show the window on \\(DISPLAY and WAYLAND_DISPLAY are not "
            "set\\)\\.\\n$");

        QTest::newRow("--help") << "" << QStringList{"--help"} << 0 << usage << "^$";
        QTest::newRow("-h") << "" << QStringList{"-h"} << 0 << usage << "^$";
        QTest::newRow("--help beside a device")
            << "" << QStringList{"/dev/ttyUSB0", "--help"} << 0 << usage << "^$";
        QTest::newRow("--version") << "" << QStringList{"--version"} << 0 << version << "^$";
        QTest::newRow("-v") << "" << QStringList{"-v"} << 0 << version << "^$";
        // A display that is named but not there must not be touched either.
        QTest::newRow("--help, unreachable display")
            << ":97" << QStringList{"--help"} << 0 << usage << "^$";
        QTest::newRow("--version, unreachable display")
            << ":97" << QStringList{"--version"} << 0 << version << "^$";

        QTest::newRow("unknown long option") << "" << QStringList{"--verbose"} << 2 << "^$"
                                             << "^korvan: unknown option --verbose" + hint;
        QTest::newRow("unknown short option") << "" << QStringList{"-x", "/dev/ttyS0"} << 2 << "^$"
                                              << "^korvan: unknown option -x" + hint;
        QTest::newRow("Qt's own option") << "" << QStringList{"-platform", "offscreen"} << 2 << "^$"
                                         << "^korvan: unknown option -platform" + hint;
        // The value after the equals sign is not repeated: --bogus=1 is answered with --bogus,
        // followed at once by the line break that opens the hint.
        QTest::newRow("unknown option with a display")
            << ":97" << QStringList{"--bogus=1"} << 2 << "^$"
            << "^korvan: unknown option --bogus" + hint;
        QTest::newRow("two devices") << "" << QStringList{"/dev/ttyS0", "/dev/ttyS1"} << 2 << "^$"
                                     << "^korvan: one DEVICE at most, not 2" + hint;
        // The wording around the quoted option name is left open; the prefix, the name and the
        // hint are fixed.
        QTest::newRow("--screenshot without a file")
            << "" << QStringList{"--screenshot"} << 2 << "^$"
            << "^korvan: .*'--screenshot'.*" + hint;

        // Exit codes tell the cases apart: 0 for an answered question, 2 for a wrong command line,
        // 1 when the arguments are fine but the window cannot be shown.
        QTest::newRow("window, no display") << "" << QStringList{} << 1 << "^$" << noDisplay;
        QTest::newRow("window on a device, no display")
            << "" << QStringList{"/dev/ttyUSB0"} << 1 << "^$" << noDisplay;
        QTest::newRow("window, unreachable display")
            << ":97" << QStringList{} << 1 << "^$"
            << "^korvan: cannot reach the display \\(DISPLAY=:97\\) to show the window on\\.\\n$";
    }
    void answersWithoutDisplay() {
        QFETCH(QString, display);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);

        // Starts from the caller's environment and takes out the display settings. If one leaked
        // in from the desktop running the test, the window rows would open a real window and wait
        // until the time limit.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            environment.remove(QString::fromLatin1(name));
        }
        if (!display.isEmpty()) {
            environment.insert(QStringLiteral("DISPLAY"), display);
        }
        QProcess korvan;
        korvan.setProcessEnvironment(environment);
        korvan.start(QStringLiteral(KORVAN_PATH), arguments);
        // Also false when the program could not be started at all, not just after 20 seconds.
        QVERIFY2(korvan.waitForFinished(20000), "korvan did not end");
        const QString stdOut = QString::fromUtf8(korvan.readAllStandardOutput());
        const QString stdErr = QString::fromUtf8(korvan.readAllStandardError());
        const QString seen =
            QStringLiteral("exit %1 %2\nstdout: %3\nstderr: %4")
                .arg(korvan.exitCode())
                .arg(korvan.exitStatus() == QProcess::NormalExit ? "normal" : "crashed")
                .arg(stdOut, stdErr);
        // Checked before the exit code, which means something only after a normal exit.
        QVERIFY2(korvan.exitStatus() == QProcess::NormalExit, qPrintable(seen));
        QVERIFY2(korvan.exitCode() == exitCode, qPrintable(seen));
        QVERIFY2(QRegularExpression(out).match(stdOut).hasMatch(), qPrintable(seen));
        QVERIFY2(QRegularExpression(err).match(stdErr).hasMatch(), qPrintable(seen));
    }
};

// The guiless main creates no GUI application, so the test itself runs where no display exists.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "command_line_test.moc"
