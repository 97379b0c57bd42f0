// What the technician does beyond one exchange: parameter files, the marks of what Save will
// change, what the window remembers, and a port list that follows the hardware.

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "gui_test_support.h"
#include "hot_plug_support.h"
#include "shell/window_settings.h"
#include "sim_unit.h"

namespace {

constexpr int REPORT_TIMEOUT_MS = 10000;
constexpr int ROW_AP = 2;
constexpr int ROW_PORT0 = 6;
constexpr int ROW_HBPERIOD = 15;

QStringList ValueColumnOf(const CKorvanDlg& dialog) {
    QStringList values;
    for (int row = 1; row <= SETTING_COUNT; ++row) {
        values.append(QString::fromStdU16String(dialog.GetValueText(row)));
    }
    return values;
}

void SetValue(CKorvanDlg& dialog, int row, const QString& text) {
    Grid(dialog).SetItemText(row, COL_VALUE, text);
}

bool IsMarked(const CKorvanDlg& dialog, int row) {
    const QTableWidgetItem* cell = Grid(dialog).item(row - 1, COL_VALUE - 1);
    return cell != nullptr && cell->font().bold() && !Grid(dialog).GetItemText(row, 0).isEmpty();
}

bool WriteText(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QPushButton& ImportButton(const CKorvanDlg& dialog) {
    return ChildOf<QPushButton>(dialog, "importButton");
}
QPushButton& ExportButton(const CKorvanDlg& dialog) {
    return ChildOf<QPushButton>(dialog, "exportButton");
}

}  // namespace

class TechnicianTest : public QObject {
    Q_OBJECT

private:
    // A window connected to a simulated unit, its report in the grid.
    bool Connect(CKorvanDlg& dialog) {
        ConnectButton(dialog).click();
        return QTest::qWaitFor([&] { return SaveButton(dialog).isEnabled(); }, REPORT_TIMEOUT_MS);
    }

private slots:
    void exportEditImportRestores() {
        SimUnit unit({});
        QVERIFY(unit.ok());
        auto dialog = ShowDialog(unit.devicePath());
        QVERIFY(dialog);
        QVERIFY(!ExportButton(*dialog).isEnabled());
        QVERIFY(!ImportButton(*dialog).isEnabled());
        QVERIFY(Connect(*dialog));
        QVERIFY(ExportButton(*dialog).isEnabled());
        QVERIFY(ImportButton(*dialog).isEnabled());

        const QStringList reported = ValueColumnOf(*dialog);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("unit.json"));
        QVERIFY(dialog->ExportParameters(path));
        QVERIFY(LogMessages(*dialog).last().startsWith(QStringLiteral("参数已导出到")));

        // The file speaks UTF-8 and the unit's keys, numbers as numbers.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(json.value("format").toString(), QStringLiteral("korvan-parameters"));
        QCOMPARE(json.value("ap").toString(), reported[ROW_AP - 1]);
        QCOMPARE(json.value("port0").toInt(-1), reported[ROW_PORT0 - 1].toInt());
        QCOMPARE(json.value("sn").toString(), reported[0]);

        SetValue(*dialog, ROW_AP, QStringLiteral("edited"));
        SetValue(*dialog, ROW_HBPERIOD, QStringLiteral("999"));
        QVERIFY(ValueColumnOf(*dialog) != reported);
        QVERIFY(dialog->ImportParameters(path));
        QCOMPARE(ValueColumnOf(*dialog), reported);
        // Nothing differs from the unit any more: no marks.
        QVERIFY(!IsMarked(*dialog, ROW_AP));
        QVERIFY(!IsMarked(*dialog, ROW_HBPERIOD));
    }

    void importOfABadFileChangesNothing_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("named");
        const QByteArray head = R"({"format":"korvan-parameters","version":1,)";
        QTest::newRow("not json") << QByteArray("{oops") << QString();
        QTest::newRow("unknown key")
            << head + R"("ap":"x","colour":"red"})" << QStringLiteral("colour");
        QTest::newRow("port out of range")
            << head + R"("ap":"x","port0":70000})" << QStringLiteral("port0");
        QTest::newRow("bad escape")
            << head + R"("ap":"x","heartbeat":"\\q"})" << QStringLiteral("heartbeat");
        QTest::newRow("not a choice")
            << head + R"("ap":"x","br232":12345})" << QStringLiteral("br232");
        QTest::newRow("newer version")
            << QByteArray(R"({"format":"korvan-parameters","version":99,"ap":"x"})") << QString();
        // Texts the unit would get cut: found at the import, not after Save.
        QTest::newRow("text over 63 bytes")
            << head + "\"ap\":\"x\",\"addr1\":\"" + QByteArray(64, 'a') + "\"}"
            << QStringLiteral("addr1");
        QTest::newRow("escaped text over 63 bytes")
            << head + "\"ap\":\"x\",\"boot\":\"" + QByteArray(70, 'b') + "\"}"
            << QStringLiteral("boot");
    }
    void importOfABadFileChangesNothing() {
        QFETCH(QByteArray, text);
        QFETCH(QString, named);
        SimUnit unit({});
        QVERIFY(unit.ok());
        auto dialog = ShowDialog(unit.devicePath());
        QVERIFY(dialog);
        QVERIFY(Connect(*dialog));
        const QStringList before = ValueColumnOf(*dialog);

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("bad.json"));
        QVERIFY(WriteText(path, text));
        const int lines = LogMessages(*dialog).size();
        QVERIFY(!dialog->ImportParameters(path));
        QCOMPARE(ValueColumnOf(*dialog), before);
        // One line, naming the key when there is one.
        QCOMPARE(LogMessages(*dialog).size(), lines + 1);
        if (!named.isEmpty()) {
            QVERIFY2(LogMessages(*dialog).last().contains(named),
                     qPrintable(LogMessages(*dialog).last()));
        }
    }

    void importKeepsTheUnitsSerialNumberAndSaysSo() {
        SimUnit unit({});
        QVERIFY(unit.ok());
        auto dialog = ShowDialog(unit.devicePath());
        QVERIFY(dialog);
        QVERIFY(Connect(*dialog));
        const QString serial = QString::fromStdU16String(dialog->GetValueText(1));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("other.json"));
        QVERIFY(WriteText(path, R"({"format":"korvan-parameters","version":1,)"
                                R"("sn":"OTHER-UNIT","ap":"fromfile"})"));
        QVERIFY(dialog->ImportParameters(path));
        QCOMPARE(QString::fromStdU16String(dialog->GetValueText(1)), serial);
        QCOMPARE(QString::fromStdU16String(dialog->GetValueText(ROW_AP)),
                 QStringLiteral("fromfile"));
        QVERIFY(LogMessages(*dialog).last().contains(QStringLiteral("OTHER-UNIT")));
        // Only the file's keys changed, and they are marked as what Save will change.
        QVERIFY(IsMarked(*dialog, ROW_AP));
        QVERIFY(!IsMarked(*dialog, ROW_PORT0));
    }

    void marksFollowTheDifferenceFromTheReport() {
        SimUnit unit({});
        QVERIFY(unit.ok());
        auto dialog = ShowDialog(unit.devicePath());
        QVERIFY(dialog);
        QVERIFY(Connect(*dialog));
        VerifyCheck(*dialog).setChecked(false);
        const QString original = QString::fromStdU16String(dialog->GetValueText(ROW_AP));
        QVERIFY(!IsMarked(*dialog, ROW_AP));
        SetValue(*dialog, ROW_AP, QStringLiteral("changed"));
        QVERIFY(IsMarked(*dialog, ROW_AP));
        SetValue(*dialog, ROW_AP, original);
        QVERIFY(!IsMarked(*dialog, ROW_AP));

        SetValue(*dialog, ROW_AP, QStringLiteral("changed"));
        SaveButton(*dialog).click();
        QVERIFY(LogMessages(*dialog).contains(QStringLiteral("将修改的参数：接入点")));
        // Once the unit acknowledges, the value is the unit's: the mark goes.
        QTRY_VERIFY_WITH_TIMEOUT(ConnectButton(*dialog).isEnabled(), REPORT_TIMEOUT_MS);
        QVERIFY(!IsMarked(*dialog, ROW_AP));
    }

    // A unit that acknowledges but keeps its old access point: the verify names it, with what
    // the unit holds and what was sent, and the grid shows the unit's value.
    void verifyNamesTheValueTheUnitKept() {
        SimUnit unit({"--keep-on-save", "ap", "--restart-ms", "300"});
        QVERIFY(unit.ok());
        auto dialog = ShowDialog(unit.devicePath());
        QVERIFY(dialog);
        QVERIFY(VerifyCheck(*dialog).isChecked());
        QVERIFY(Connect(*dialog));
        const QString kept = QString::fromStdU16String(dialog->GetValueText(ROW_AP));
        SetValue(*dialog, ROW_AP, QStringLiteral("3gnet"));
        SetValue(*dialog, ROW_HBPERIOD, QStringLiteral("90"));
        SaveButton(*dialog).click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->ExchangesEnded(), 1, REPORT_TIMEOUT_MS);
        QVERIFY(dialog->LastExchangeOutcome() == SessionOutcome::VerifyMismatch);
        const QString expected =
            QStringLiteral("校验不一致：接入点 设备中为“%1”，发送的是“3gnet”。").arg(kept);
        QVERIFY2(LogMessages(*dialog).contains(expected),
                 qPrintable(LogMessages(*dialog).join('\n')));
        QCOMPARE(QString::fromStdU16String(dialog->GetValueText(ROW_AP)), kept);
        QCOMPARE(QString::fromStdU16String(dialog->GetValueText(ROW_HBPERIOD)),
                 QStringLiteral("90"));
        QVERIFY(!LogMessages(*dialog).join('\n').contains(QStringLiteral("心跳包周期 设备中为")));
    }

    // Twenty units in a row through one window on one port name, swapped at the cable's end:
    // each read, the fleet's file imported, saved and verified; every exchange ends ready for
    // the next unit, and no unit ever receives another's serial number.
    void twentyUnitsInARow() {
        constexpr int UNITS = 20;
        QTemporaryDir dir;
        const QString port = dir.filePath(QStringLiteral("ttyUNIT"));
        const QString file = dir.filePath(QStringLiteral("fleet.json"));
        // The file was exported from another unit: its serial number must never be written.
        QVERIFY(WriteText(file, R"({"format":"korvan-parameters","version":1,"sn":"KV-FILE",)"
                                R"("ap":"fleet-apn","port0":7001,"hbperiod":90})"));
        auto dialog = ShowDialog(port);
        QVERIFY(dialog);
        QVERIFY(VerifyCheck(*dialog).isChecked());
        for (int i = 0; i < UNITS; ++i) {
            const QString serial = QStringLiteral("KV-UNIT-%1").arg(i, 2, 10, QLatin1Char('0'));
            const QString state = dir.filePath(QStringLiteral("unit%1.json").arg(i));
            QVERIFY(WriteText(state, QJsonDocument(QJsonObject{{"sn", serial}}).toJson()));
            // Every other unit thinks before it answers.
            QStringList options{"--state", state, "--restart-ms", "100", "--link", port};
            if (i % 2 == 1) {
                options << "--answer-delay"
                        << "150";
            }
            SimUnit unit(options);
            QVERIFY(unit.ok());
            QVERIFY(ConnectButton(*dialog).isEnabled());
            QVERIFY2(Connect(*dialog), qPrintable(serial));
            QCOMPARE(QString::fromStdU16String(dialog->GetValueText(1)), serial);
            QVERIFY(dialog->ImportParameters(file));
            QCOMPARE(QString::fromStdU16String(dialog->GetValueText(1)), serial);
            SaveButton(*dialog).click();
            QTRY_COMPARE_WITH_TIMEOUT(dialog->ExchangesEnded(), i + 1, REPORT_TIMEOUT_MS);
            QVERIFY2(dialog->LastExchangeOutcome() == SessionOutcome::Verified,
                     qPrintable(LogMessages(*dialog).join('\n')));
            QVERIFY(ConnectButton(*dialog).isEnabled());
            QVERIFY(!SaveButton(*dialog).isEnabled());
            QCOMPARE(dialog->Session().State(), SessionState::Idle);
            QCOMPARE(QString::fromStdU16String(dialog->GetValueText(1)), serial);
        }
        for (int i = 0; i < UNITS; ++i) {
            QFile stored(dir.filePath(QStringLiteral("unit%1.json").arg(i)));
            QVERIFY(stored.open(QIODevice::ReadOnly));
            const QJsonObject unitState = QJsonDocument::fromJson(stored.readAll()).object();
            QCOMPARE(unitState["sn"].toString(),
                     QStringLiteral("KV-UNIT-%1").arg(i, 2, 10, QLatin1Char('0')));
            QCOMPARE(unitState["ap"].toString(), QStringLiteral("fleet-apn"));
            QCOMPARE(unitState["port0"].toInt(), 7001);
        }
    }

    void settingsAreRememberedBetweenRuns() {
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("korvan.ini"));
        SimUnit unit({});
        QVERIFY(unit.ok());
        {
            WindowSettings settings(ini);
            CKorvanDlg dialog(QString(), FakePorts({u"ttyS0", unit.devicePath().toStdU16String()}),
                              &settings);
            PortCombo(dialog).setCurrentIndex(1);
            BaudCombo(dialog).setCurrentText(QStringLiteral("9600"));
            VerifyCheck(dialog).setChecked(false);
            ConnectButton(dialog).click();
        }
        WindowSettings settings(ini);
        CKorvanDlg dialog(QString(), FakePorts({u"ttyS0", unit.devicePath().toStdU16String()}),
                          &settings);
        QCOMPARE(PortCombo(dialog).currentText(), unit.devicePath());
        QCOMPARE(BaudCombo(dialog).currentText(), QStringLiteral("9600"));
        QVERIFY(!VerifyCheck(dialog).isChecked());
        QVERIFY(!dialog.Session().VerifyAfterSave());
    }

    void portListFollowsTheHardware() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        CKorvanDlg dialog(QString(), FolderPorts(dir.path()), nullptr, dir.path());
        QCOMPARE(PortCombo(dialog).count(), 0);

        PluggedTerminal first(dir.filePath(QStringLiteral("ttyHOT0")));
        QVERIFY(first.IsPlugged());
        QTRY_COMPARE(PortCombo(dialog).count(), 1);
        QCOMPARE(PortCombo(dialog).currentText(), dir.filePath(QStringLiteral("ttyHOT0")));

        // Chosen by hand, a port stays selected when another is plugged in.
        PortCombo(dialog).setCurrentIndex(0);
        emit PortCombo(dialog).activated(0);
        PluggedTerminal second(dir.filePath(QStringLiteral("ttyHOT1")));
        QVERIFY(second.IsPlugged());
        QTRY_COMPARE(PortCombo(dialog).count(), 2);
        QCOMPARE(PortCombo(dialog).currentText(), dir.filePath(QStringLiteral("ttyHOT0")));

        first.Pull();
        QTRY_COMPARE(PortCombo(dialog).count(), 1);
        QCOMPARE(PortCombo(dialog).currentText(), dir.filePath(QStringLiteral("ttyHOT1")));
    }
};

QTEST_MAIN(TechnicianTest)
#include "technician_test.moc"
