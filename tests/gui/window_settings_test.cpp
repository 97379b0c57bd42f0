#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "shell/window_settings.h"

class WindowSettingsTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    [[nodiscard]] QString FreshFile(const QString& name) const { return m_dir.filePath(name); }

    // An INI file as a person or an older version might have left it.
    [[nodiscard]] QString FileHolding(const QString& name, const QByteArray& content) const {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(content);
        }
        return path;
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void defaultsWhenNothingIsStored() {
        const WindowSettings settings(FreshFile(QStringLiteral("empty.ini")));
        QCOMPARE(settings.LastPort(), QString());
        QCOMPARE(settings.BaudRate(), 0);
        QCOMPARE(settings.VerifyAfterSave(), true);
        QCOMPARE(settings.LastExportFolder(), QString());
    }

    void valuesSurviveToTheNextRun() {
        const QString path = FreshFile(QStringLiteral("round-trip.ini"));
        {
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
        QTest::newRow("trailing text") << QByteArray("[Settings]\nBaudRate=9600x\n") << 0 << true;
        QTest::newRow("fraction") << QByteArray("[Settings]\nBaudRate=9600.5\n") << 0 << true;
        QTest::newRow("negative") << QByteArray("[Settings]\nBaudRate=-9600\n") << 0 << true;
        QTest::newRow("zero") << QByteArray("[Settings]\nBaudRate=0\n") << 0 << true;
        QTest::newRow("too large") << QByteArray("[Settings]\nBaudRate=99999999999\n") << 0 << true;
        QTest::newRow("not INI") << QByteArray("[Settings\nBaudRate\n\xff\xfe=9600") << 0 << true;
    }

    void storedTextsThatAreNotTheirKindGiveTheDefault() {
        QFETCH(QByteArray, content);
        QFETCH(int, baudRate);
        QFETCH(bool, verify);
        const WindowSettings settings(FileHolding(
            QString::fromLatin1(QTest::currentDataTag()) + QStringLiteral(".ini"), content));
        QCOMPARE(settings.BaudRate(), baudRate);
        QCOMPARE(settings.VerifyAfterSave(), verify);
    }

    void aStoreThatCannotBeWrittenIsReported() {
        // A folder cannot be made inside a plain file, whoever the user is.
        const QString plainFile = FileHolding(QStringLiteral("plain"), "x");
        WindowSettings settings(plainFile + QStringLiteral("/korvan.ini"));
        settings.SetBaudRate(9600);
        QVERIFY(!settings.Sync());
    }

    void theUserSettingsLiveUnderTheRegistryKeyText() {
        // Only the location is read: the test writes nothing to the user's own settings.
        const WindowSettings settings;
        QVERIFY2(settings.Location().endsWith(
                     QStringLiteral("/应用程序向导生成的本地应用程序/korvan.conf")),
                 qPrintable(settings.Location()));
    }
};

QTEST_GUILESS_MAIN(WindowSettingsTest)
#include "window_settings_test.moc"
