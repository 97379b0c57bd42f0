/*
 * Exercises the store behind the window's settings: defaults, values carried from one object to
 * the next, damaged texts, a path that cannot be written and the move of a former file. The tests
 * share one temporary folder and keep apart by file name. A WindowSettings built on a path uses
 * that INI file, while one built without arguments follows XDG_CONFIG_HOME, which initTestCase
 * points into the temporary folder before the first store is opened. Writing tests let the first
 * object go out of scope, then read through a second one.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRect>
#include <QTemporaryDir>
#include <QTest>

#include "shell/window_settings.h"

class WindowSettingsTest : public QObject {
    Q_OBJECT

private:
    // Deleted with everything in it when the test object goes, so no test has to clean up. All
    // tests share it for the whole run, so a file name used twice would let one test see another's
    // values.
    QTemporaryDir m_dir;
    QString m_config;  // XDG_CONFIG_HOME for this run

    [[nodiscard]] QString FreshFile(const QString& name) const { return m_dir.filePath(name); }

    // An INI file as a person or an older version might have left it.
    [[nodiscard]] QString FileHolding(const QString& name, const QByteArray& content) const {
        const QString path = m_dir.filePath(name);
        // The file object is local: it is flushed and closed on return, before the caller opens
        // the same path as a settings store.
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(content);
        }
        return path;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // Before the first QSettings: it reads the configuration folder once per process.
        m_config = m_dir.filePath(QStringLiteral("config"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config));
    }

    void defaultsWhenNothingIsStored() {
        // The path names a file that nobody has written. The getters must therefore supply their
        // own defaults, and 0 as a baud rate means that none is stored.
        const WindowSettings settings(FreshFile(QStringLiteral("empty.ini")));
        QCOMPARE(settings.LastPort(), QString());
        QCOMPARE(settings.BaudRate(), 0);
        QCOMPARE(settings.VerifyAfterSave(), true);
        QCOMPARE(settings.LastExportFolder(), QString());
    }

    void valuesSurviveToTheNextRun() {
        const QString path = FreshFile(QStringLiteral("round-trip.ini"));
        {
            // The inner scope ends this object before the next one opens the path. The folder with
            // Chinese characters and a space checks that such a text comes back unchanged.
            WindowSettings settings(path);
            settings.SetLastPort(QStringLiteral("/dev/ttyUSB1"));
            settings.SetBaudRate(9600);
            settings.SetVerifyAfterSave(false);
            settings.SetLastExportFolder(QStringLiteral("/home/技术员/参数 备份"));
            QVERIFY(settings.Sync());
        }
        const WindowSettings next(path);
        QCOMPARE(next.LastPort(), QStringLiteral("/dev/ttyUSB1"));
        QCOMPARE(next.BaudRate(), 9600);
        QCOMPARE(next.VerifyAfterSave(), false);
        QCOMPARE(next.LastExportFolder(), QStringLiteral("/home/技术员/参数 备份"));

        // Switched on again, it reads back on.
        {
            // No Sync this time: the value has to get through when the object is destroyed at the
            // end of the scope.
            WindowSettings settings(path);
            settings.SetVerifyAfterSave(true);
        }
        QCOMPARE(WindowSettings(path).VerifyAfterSave(), true);
    }

    void storedTextsThatAreNotTheirKindGiveTheDefault_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("baudRate");
        QTest::addColumn<bool>("verify");
        QTest::newRow("good") << QByteArray("[Settings]\nBaudRate=57600\nVerifyAfterSave=false\n")
                              << 57600 << false;
        QTest::newRow("zero off") << QByteArray("[Settings]\nBaudRate=38400\nVerifyAfterSave=0\n")
                                  << 38400 << false;
        QTest::newRow("words") << QByteArray("[Settings]\nBaudRate=fast\nVerifyAfterSave=maybe\n")
                               << 0 << true;
        // The whole text must be a number. Taking the leading digits would give 9600 here, but the
        // row expects 0. Rows without a VerifyAfterSave line expect its default, true.
        QTest::newRow("trailing text") << QByteArray("[Settings]\nBaudRate=9600x\n") << 0 << true;
        QTest::newRow("fraction") << QByteArray("[Settings]\nBaudRate=9600.5\n") << 0 << true;
        QTest::newRow("negative") << QByteArray("[Settings]\nBaudRate=-9600\n") << 0 << true;
        QTest::newRow("zero") << QByteArray("[Settings]\nBaudRate=0\n") << 0 << true;
        // Larger than a 32-bit int can hold (2147483647), so it must count as no number instead of
        // wrapping to some other rate.
        QTest::newRow("too large") << QByteArray("[Settings]\nBaudRate=99999999999\n") << 0 << true;
        QTest::newRow("not INI") << QByteArray("[Settings\nBaudRate\n\xff\xfe=9600") << 0 << true;
    }

    void storedTextsThatAreNotTheirKindGiveTheDefault() {
        QFETCH(QByteArray, content);
        QFETCH(int, baudRate);
        QFETCH(bool, verify);
        // The row's tag becomes the file name, "too large.ini" for instance, so each row reads its
        // own content and never the file of the row before.
        const WindowSettings settings(FileHolding(
            QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".ini"), content));
        QCOMPARE(settings.BaudRate(), baudRate);
        QCOMPARE(settings.VerifyAfterSave(), verify);
    }

    void aStoreThatCannotBeWrittenIsReported() {
        // A folder cannot be made inside a plain file, whoever the user is.
        const QString plainFile = FileHolding(QStringLiteral("plain"), "x");
        WindowSettings settings(plainFile + QStringLiteral("/korvan.ini"));
        // Gives Sync something to write; its result is how the caller learns that the values did
        // not reach the disk.
        settings.SetBaudRate(9600);
        QVERIFY(!settings.Sync());
    }

    void windowPlaceAndColumnsSurvive() {
        const QString path = FreshFile(QStringLiteral("window.ini"));
        {
            WindowSettings settings(path);
            QCOMPARE(settings.WindowRect(), QRect());
            QCOMPARE(settings.ColumnWidths(), QList<int>());
            // A negative x is legitimate: a window on a monitor to the left of the main one has
            // it. It must come back as stored and not be taken for damage.
            settings.SetWindowRect(QRect(-1800, 40, 900, 700));
            settings.SetColumnWidths({30, 120, 260, 400});
        }
        const WindowSettings next(path);
        QCOMPARE(next.WindowRect(), QRect(-1800, 40, 900, 700));
        QCOMPARE(next.ColumnWidths(), QList<int>({30, 120, 260, 400}));
    }

    void damagedWindowValuesGiveNothing_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<QList<int>>("widths");
        // Shows the stored form: x, y, width and height separated by spaces, and the widths
        // likewise. The rows below each break one rule of it.
        QTest::newRow("good") << QByteArray("[Window]\nRect=10 20 800 600\nColumnWidths=30 90\n")
                              << QRect(10, 20, 800, 600) << QList<int>({30, 90});
        QTest::newRow("three numbers")
            << QByteArray("[Window]\nRect=10 20 800\n") << QRect() << QList<int>();
        QTest::newRow("no size") << QByteArray("[Window]\nRect=10 20 0 600\n") << QRect()
                                 << QList<int>();
        QTest::newRow("words") << QByteArray(
                                      "[Window]\nRect=left top wide high\nColumnWidths=a b\n")
                               << QRect() << QList<int>();
        // One bad entry discards the whole list: 30 and 200 are not kept, since the remaining
        // widths would then belong to the wrong columns.
        QTest::newRow("negative width")
            << QByteArray("[Window]\nColumnWidths=30 -90 200\n") << QRect() << QList<int>();
    }

    void damagedWindowValuesGiveNothing() {
        QFETCH(QByteArray, content);
        QFETCH(QRect, rect);
        QFETCH(QList<int>, widths);
        const WindowSettings settings(FileHolding(QStringLiteral("window-") +
                                                      QString::fromLatin1(QTest::currentDataTag()) +
                                                      QStringLiteral(".ini"),
                                                  content));
        QCOMPARE(settings.WindowRect(), rect);
        QCOMPARE(settings.ColumnWidths(), widths);
    }

    // The user's own settings, under a configuration folder of the test's own.
    void theUserSettingsLiveInTheConfigurationFolder() {
        const WindowSettings settings;
        QCOMPARE(settings.Location(), m_config + QStringLiteral("/korvan/korvan.conf"));
    }

    void aFileAnEarlierVersionLeftIsMovedOnce() {
        const QString former = m_config + QStringLiteral("/应用程序向导生成的本地应用程序");
        const QString current = m_config + QStringLiteral("/korvan/korvan.conf");
        // The tests before this one may have left a file here. The move happens only while the
        // current file does not exist, as the second half of this test shows.
        QFile::remove(current);
        QVERIFY(QDir().mkpath(former));
        const auto leave = [&former](const QByteArray& content) {
            QFile file(former + QStringLiteral("/korvan.conf"));
            return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
        };
        QVERIFY(leave("[Settings]\nLastPort=/dev/ttyUSB3\nBaudRate=9600\n"));
        {
            // Constructing the object is what triggers the move. Nothing in this scope sets a
            // value, so the file found at the new place afterwards comes from the move alone.
            const WindowSettings settings;
            QCOMPARE(settings.LastPort(), QStringLiteral("/dev/ttyUSB3"));
            QCOMPARE(settings.BaudRate(), 9600);
        }
        QVERIFY(QFileInfo::exists(current));
        QVERIFY(!QFileInfo::exists(former));  // the emptied folder went too

        // Once: a file that turns up there later does not replace the settings in use.
        QVERIFY(QDir().mkpath(former));
        QVERIFY(leave("[Settings]\nBaudRate=4800\n"));
        // 9600 came with the first move and stays in force; the later 4800 is neither read nor
        // deleted.
        QCOMPARE(WindowSettings().BaudRate(), 9600);
        QVERIFY(QFileInfo::exists(former + QStringLiteral("/korvan.conf")));
    }

    void aFolderHoldingOtherFilesStays() {
        const QString folder = m_dir.filePath(QStringLiteral("shared-folder"));
        QVERIFY(QDir().mkpath(folder));
        QFile other(folder + QStringLiteral("/other.conf"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        QFile former(folder + QStringLiteral("/korvan.conf"));
        QVERIFY(former.open(QIODevice::WriteOnly));
        former.close();
        const QString current = m_dir.filePath(QStringLiteral("new/korvan/korvan.conf"));
        // The target's folders do not exist yet, so the call has to create them. It takes only
        // korvan.conf and leaves the folder standing because other.conf is still in it.
        QVERIFY(MoveFormerSettingsFile(folder + QStringLiteral("/korvan.conf"), current));
        QVERIFY(QFileInfo::exists(current));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/other.conf")));
        // The former file is gone after the first call, so there is nothing to move and the result
        // is false.
        QVERIFY(!MoveFormerSettingsFile(folder + QStringLiteral("/korvan.conf"), current));
    }
};

// Runs with a core application only, so this test needs no display; QRect belongs to QtCore.
QTEST_GUILESS_MAIN(WindowSettingsTest)
#include "window_settings_test.moc"
