// The window's run of the faces' table of cases: each row's input given to the window as a
// technician gives it (a file imported, a value typed into its cell, a unit's report), and
// what the window then shows compared with the row's one outcome.

#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include "gui_test_support.h"
#include "link/device_messages.h"
#include "platform/code_page.h"
#include "settings/catalogue.h"
#include "support/value_cases.h"

namespace {

int RowOf(const SettingCatalogue& items, const std::string& key) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (key == items[i]->key) {
            return static_cast<int>(i) + 1;
        }
    }
    qFatal("no parameter %s", key.c_str());
}

QString Q(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace

class ValueRulesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        std::string why;
        m_cases = LoadValueCases(KORVAN_VALUE_CASES, &why);
        QVERIFY2(!m_cases.empty(), why.c_str());
        AppendSettingCatalogue(m_items);
    }
    void cleanup() { QVERIFY(SetActiveCodePage("UTF-8")); }

    void everyRow_data() {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < m_cases.size(); ++i) {
            QTest::newRow(m_cases[i].name.c_str()) << static_cast<int>(i);
        }
    }

    void everyRow() {
        QFETCH(int, index);
        const ValueCase& c = m_cases[static_cast<std::size_t>(index)];
        QVERIFY(SetActiveCodePage(c.codePage));
        auto dialog = ShowDialog();
        QVERIFY(dialog);
        // Cells that already hold something, so that a refusal that changed one would show.
        (void)dialog->SetValueText(RowOf(m_items, "ap"), u"before");
        (void)dialog->SetValueText(RowOf(m_items, "port0"), u"4000");
        QStringList before;
        for (int row = 1; row <= SETTING_COUNT; ++row) {
            before << QString::fromStdU16String(dialog->GetValueText(row));
        }
        if (c.isFile) {
            RunFile(*dialog, c, before);
        } else if (c.isTyped) {
            RunTyped(*dialog, c, before);
        } else {
            RunReport(*dialog, c);
        }
    }

private:
    void RunFile(CKorvanDlg& dialog, const ValueCase& c, const QStringList& before) {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("case.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(c.fileBytes.data(), static_cast<qint64>(c.fileBytes.size())),
                 static_cast<qint64>(c.fileBytes.size()));
        file.close();
        const int lines = LogMessages(dialog).size();
        QCOMPARE(dialog.ImportParameters(path), c.accepted);
        const QStringList log = LogMessages(dialog);
        if (!c.line.empty()) {
            QCOMPARE(log.last(), Q(c.line));
        }
        if (!c.accepted) {
            QCOMPARE(log.size(), lines + 1);
            for (int row = 1; row <= SETTING_COUNT; ++row) {
                QCOMPARE(QString::fromStdU16String(dialog.GetValueText(row)), before[row - 1]);
            }
            return;
        }
        for (const auto& [key, value] : c.values) {
            const int row = RowOf(m_items, key);
            QCOMPARE(QString::fromStdU16String(dialog.GetValueText(row)), Q(value));
            const auto shown = c.shown.find(key);
            QCOMPARE(Grid(dialog).GetShownText(row, COL_VALUE),
                     Q(shown != c.shown.end() ? shown->second : value));
        }
    }

    void RunTyped(CKorvanDlg& dialog, const ValueCase& c, const QStringList& before) {
        CGridCtrl& grid = Grid(dialog);
        const int row = RowOf(m_items, c.cellKey);
        const QModelIndex index = grid.CellIndex(row, COL_VALUE);
        grid.setCurrentIndex(index);
        grid.edit(index);
        auto* editor = qobject_cast<QLineEdit*>(grid.indexWidget(index));
        QVERIFY(editor != nullptr);
        editor->selectAll();
        // As a paste: a line break or a control cannot be typed, but it can be pasted.
        editor->insert(Q(c.typed));
        if (editor->text() != Q(c.typed)) {
            // The digits-only cell takes no other character at all: the row says so.
            QVERIFY2(c.faces.count("window") == 1, qPrintable(editor->text()));
            QVERIFY(!c.accepted);
        } else {
            QCOMPARE(editor->toolTip(), Q(c.line));
        }
        QTest::keyClick(editor, Qt::Key_Return);
        const QString expected = c.accepted ? Q(c.typed) : before[row - 1];
        QTRY_COMPARE(grid.GetItemText(row, COL_VALUE), expected);
        QCOMPARE(QString::fromStdU16String(dialog.GetValueText(row)), expected);
    }

    void RunReport(CKorvanDlg& dialog, const ValueCase& c) {
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> report(cJSON_CreateObject(), cJSON_Delete);
        cJSON_AddNumberToObject(report.get(), "cmd", 1);
        for (const auto& [key, text] : c.report) {
            cJSON_AddStringToObject(report.get(), key.c_str(), text.c_str());
        }
        QVERIFY(ApplyReport(report.get(), m_items, dialog));
        for (const auto& [key, value] : c.values) {
            const int row = RowOf(m_items, key);
            // What Save sends is the unit's value; the cell shows what it holds.
            QCOMPARE(QString::fromStdU16String(dialog.GetValueText(row)), Q(value));
            QCOMPARE(Grid(dialog).GetShownText(row, COL_VALUE), Q(c.shown.at(key)));
            // Its editor starts from what the cell shows; taken as it is, the value stays.
            CGridCtrl& grid = Grid(dialog);
            const QModelIndex index = grid.CellIndex(row, COL_VALUE);
            grid.setCurrentIndex(index);
            grid.edit(index);
            auto* editor = qobject_cast<QLineEdit*>(grid.indexWidget(index));
            QVERIFY(editor != nullptr);
            QCOMPARE(editor->text(), Q(c.shown.at(key)));
            QTest::keyClick(editor, Qt::Key_Return);
            QTRY_VERIFY(grid.indexWidget(index) == nullptr);
            QCOMPARE(QString::fromStdU16String(dialog.GetValueText(row)), Q(value));
        }
    }

    std::vector<ValueCase> m_cases;
    SettingCatalogue m_items;
};

QTEST_MAIN(ValueRulesTest)
#include "value_rules_test.moc"
