#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

#include <algorithm>
#include <cstring>

#include "cjk_text.h"
#include "escape/custom_edit_dialog.h"
#include "escape/grid_cell_custom.h"
#include "gui_test_support.h"
#include "link/configuration_session.h"
#include "link/parameter_file.h"
#include "link/serial_event.h"
#include "platform/code_page.h"
#include "shell/about_dlg.h"
#include "shell/window_language.h"

// The window in the user's language. Run twice by ctest: under LANGUAGE=en, where every text
// the window shows must be English, and under C.UTF-8, where it must be the Chinese original.
// KORVAN_EXPECT_LANGUAGE says which of the two the run is.
namespace {

// Every text a widget and its children show: captions, labels, button texts, tool tips, list
// entries, actions, and for the grid every cell and every choice.
QStringList VisibleTexts(QWidget& root) {
    QStringList texts;
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (QWidget* widget : widgets) {
        if (widget->isWindow()) {
            texts << widget->windowTitle();
        }
        texts << widget->toolTip();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            texts << button->text();
        }
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            texts << label->text();
        }
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            for (int i = 0; i < combo->count(); ++i) {
                texts << combo->itemText(i);
            }
        }
        if (auto* grid = qobject_cast<CGridCtrl*>(widget)) {
            for (int row = 0; row < grid->GetRowCount(); ++row) {
                for (int column = 0; column < grid->GetColumnCount(); ++column) {
                    texts << grid->GetItemText(row, column) << grid->GetComboOptions(row, column);
                }
            }
        }
        for (QAction* action : widget->actions()) {
            texts << action->text() << action->toolTip();
        }
    }
    texts.removeAll(QString());
    return texts;
}

// The texts of the next menu that pops up while run() runs; the menu is then closed.
QStringList MenuTexts(const std::function<void()>& run) {
    QStringList texts;
    WhenShown([] { return QApplication::activePopupWidget(); },
              [&texts](QWidget* popup) {
                  if (auto* menu = qobject_cast<QMenu*>(popup)) {
                      for (QAction* action : menu->actions()) {
                          if (!action->isSeparator()) {
                              texts << action->text();
                          }
                      }
                  }
                  popup->close();
              });
    run();
    return texts;
}

// Whether a text from Qt holds an English word. Mnemonics ("(&U)") and the key names of a
// shortcut after the tab ("\tCtrl+Z") are the same in every language and do not count.
bool HasEnglishWord(QString text) {
    text = text.section(QLatin1Char('\t'), 0, 0);
    text.remove(QRegularExpression(QStringLiteral("\\(&[A-Za-z]\\)")));
    static const QRegularExpression word(QStringLiteral("[A-Za-z]{2,}"));
    return text.contains(word);
}

// The texts of the buttons and labels of the next file dialog that opens while run() runs;
// the dialog is then cancelled.
QStringList FileDialogTexts(const std::function<void()>& run) {
    QStringList texts;
    WhenShown([] { return qobject_cast<QFileDialog*>(QApplication::activeModalWidget()); },
              [&texts](QWidget* dialog) {
                  for (auto* button : dialog->findChildren<QAbstractButton*>()) {
                      if (button->isVisible()) {
                          texts << button->text() << button->toolTip();
                      }
                  }
                  for (auto* label : dialog->findChildren<QLabel*>()) {
                      if (label->isVisible()) {
                          texts << label->text();
                      }
                  }
                  static_cast<QDialog*>(dialog)->reject();
              });
    run();
    texts.removeAll(QString());
    return texts;
}

void OpenContextMenu(QWidget& widget) {
    const QPoint inside(10, 10);
    QContextMenuEvent request(QContextMenuEvent::Mouse, inside, widget.mapToGlobal(inside));
    QCoreApplication::sendEvent(&widget, &request);
}

}  // namespace

class WindowLanguageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        m_english = qEnvironmentVariable("KORVAN_EXPECT_LANGUAGE") == QLatin1String("en");
        // The same decision as the program's, from the system's languages.
        QCOMPARE(InstallWindowTranslation(m_translators), m_english);
        // The unit's trace lines below are UTF-8, as the line speaks under C.UTF-8.
        QVERIFY(SetActiveCodePage("UTF-8"));
    }
    void init() {
        m_dialog = ShowDialog();
        QVERIFY(m_dialog);
    }
    void cleanup() { m_dialog.reset(); }

    void mainWindowTexts() {
        const QStringList texts = VisibleTexts(*m_dialog);
        QVERIFY(texts.size() > 70);  // the 22 rows' labels and explanations among them
        CheckLanguage(texts);
        const CGridCtrl& grid = Grid(*m_dialog);
        Expect(ConnectButton(*m_dialog).text(), "连接设备", "Connect");
        Expect(SaveButton(*m_dialog).text(), "保存参数", "Save");
        Expect(VerifyCheck(*m_dialog).text(), "保存后校验", "Verify after saving");
        Expect(grid.GetItemText(0, COL_LABEL), "参数", "Parameter");
        Expect(grid.GetItemText(0, COL_VALUE), "内容", "Value");
        Expect(grid.GetItemText(0, COL_EXPLANATION), "说明", "Description");
        Expect(grid.GetItemText(1, COL_LABEL), "序列号", "Serial number");
        Expect(grid.GetItemText(13, COL_EXPLANATION), "刚连接上服务器发送的内容",
               "Sent as soon as a server connection is up");
        Expect(grid.GetComboOptions(16, COL_VALUE).join(QLatin1Char('|')),
               "不透传|透传RS232|透传RS485|透传两者",
               "No pass-through|Pass through RS232|Pass through RS485|Pass through both");
        // Numbers stay numbers.
        QCOMPARE(grid.GetComboOptions(17, COL_VALUE).value(0), QStringLiteral("115200"));
    }

    void contextMenus() {
        const QStringList windowMenu = MenuTexts([this] { OpenContextMenu(*m_dialog); });
        QCOMPARE(windowMenu.size(), 1);
        Expect(windowMenu.value(0), "关于 Korvan(&A)...", "&About Korvan...");

        QWidget* pane = LogEdit(*m_dialog).viewport();
        const QStringList logMenu = MenuTexts([pane] { OpenContextMenu(*pane); });
        QVERIFY2(logMenu.size() > 3, qPrintable(logMenu.join(QLatin1Char('|'))));
        Expect(logMenu.value(logMenu.size() - 5), "保存日志…", "Save log…");
        Expect(logMenu.last(), "打开日志文件夹", "Open log folder");
        // Qt's own entries (Undo, Copy, Select All) are in the window's language too.
        for (const QString& text : logMenu) {
            QVERIFY2(m_english ? !HasCjk(text) : !HasEnglishWord(text), qPrintable(text));
        }
        if (!m_english) {
            const QString selectAll = logMenu.value(logMenu.size() - 6);
            QVERIFY2(selectAll.startsWith(QStringLiteral("全选")), qPrintable(selectAll));
        }
    }

    // Qt's Chinese texts are Qt's file, read from `translations` beside the program (where the
    // Windows zip and installer put it), else from the system's Qt; never built in. No file
    // anywhere is no error: the window keeps its language and Qt's texts stay English.
    void qtChineseTextsAreFoundBesideTheProgramThenInTheSystem() {
        QVERIFY(!QFile::exists(QStringLiteral(":/korvan/i18n/") + QT_CHINESE_FILE));
        const QString system = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        QCOMPARE(QtTranslationFolders(), (QStringList{QCoreApplication::applicationDirPath() +
                                                          QStringLiteral("/translations"),
                                                      system}));
        const QString systemFile = QDir(system).filePath(QT_CHINESE_FILE);
        QVERIFY2(QFileInfo(systemFile).isFile(), "qt6-translations-l10n is not installed");

        QTemporaryDir application;
        QVERIFY(application.isValid());
        const QDir root(application.path());
        const QString beside = root.filePath(QStringLiteral("translations"));
        const QString besideFile = QDir(beside).filePath(QT_CHINESE_FILE);
        const QStringList folders{beside, system};
        QCOMPARE(FindTranslationFile(folders, QT_CHINESE_FILE), systemFile);  // no folder
        QVERIFY(QDir().mkpath(beside));
        QCOMPARE(FindTranslationFile(folders, QT_CHINESE_FILE), systemFile);  // empty folder
        QVERIFY(QDir().mkpath(besideFile));  // a folder of that name is no file
        QCOMPARE(FindTranslationFile(folders, QT_CHINESE_FILE), systemFile);
        QVERIFY(QDir(besideFile).removeRecursively());
        QVERIFY(QFile::copy(systemFile, besideFile));
        QCOMPARE(FindTranslationFile(folders, QT_CHINESE_FILE), besideFile);
        QCOMPARE(FindTranslationFile({system, beside}, QT_CHINESE_FILE), systemFile);
        QCOMPARE(FindTranslationFile({root.path()}, QT_CHINESE_FILE), QString());
        QCOMPARE(FindTranslationFile({}, QT_CHINESE_FILE), QString());

        // What is found there is Qt's Chinese.
        QTranslator found;
        QVERIFY(found.load(FindTranslationFile(folders, QT_CHINESE_FILE)));
        QCOMPARE(found.translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));

        // Only folders without it: the window's language as before (and the call returns: no
        // message box waits for a click), Qt's texts untranslated.
        WindowTranslators without;
        QCOMPARE(InstallWindowTranslation(without, {root.path()}), m_english);
        QVERIFY(without.qt.isEmpty());
        // And a file beside the program is the one the Chinese window loads.
        WindowTranslators withFile;
        QCOMPARE(InstallWindowTranslation(withFile, {beside}), m_english);
        QCOMPARE(withFile.qt.filePath(), m_english ? QString() : besideFile);
    }

    void fileDialogs() {
        const QStringList texts = FileDialogTexts([this] { m_dialog->OnImport(); });
        QVERIFY2(texts.size() >= 4, qPrintable(texts.join(QLatin1Char('|'))));
        for (const QString& text : texts) {
            QVERIFY2(m_english ? !HasCjk(text) : !HasEnglishWord(text), qPrintable(text));
        }
        const QString cancel = QString::fromUtf8(m_english ? "Cancel" : "取消");
        QVERIFY2(texts.contains(cancel), qPrintable(texts.join(QLatin1Char('|'))));
    }

    void aboutBox() {
        CAboutDlg about(m_dialog.get());
        const QStringList texts = VisibleTexts(about);
        QCOMPARE(texts.size(), 5);
        CheckLanguage(texts);
        Expect(about.windowTitle(), "关于 Korvan", "About Korvan");
        // The licence and the others' parts the program uses.
        const QString licence = ChildText<QLabel>(about, "licenceLabel");
        for (const char* part : {"MIT", "Qt 6", "LGPL-3.0", "cJSON", "MinGW-w64", "winpthreads"}) {
            QVERIFY2(licence.contains(QLatin1String(part)), qPrintable(licence));
        }
    }

    void editorDialog() {
        const QString title = QCoreApplication::translate("CGridCellCustom", EDIT_DIALOG_TITLE);
        Expect(title, "编辑内容", "Edit value");
        CCustomEditDialog editor(title, QStringLiteral("HB\\s"), EDIT_TEXT_LIMIT, m_dialog.get());
        const QStringList texts = VisibleTexts(editor);
        QVERIFY(texts.size() >= 9);
        CheckLanguage(texts);
        Expect(ChildText<QAbstractButton>(editor, "cancelButton"), "取消", "Cancel");
        Expect(ChildText<QLabel>(editor, "wildcardLabel"), "插入通配符：", "Insert wildcard:");

        // A bad escape: the message box says where, in the window's language.
        QString message;
        WhenShown([] { return QApplication::activeModalWidget(); },
                  [&message](QWidget* modal) {
                      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                          message = box->text();
                          box->accept();
                      }
                  });
        editor.Edit()->setText(QStringLiteral("ab\\q"));
        auto* ok = editor.findChild<QAbstractButton*>(QStringLiteral("okButton"));
        QVERIFY(ok != nullptr);
        ok->click();
        Expect(message, "第3个字符处有误！", "Error at character 3!");
    }

    void choicesReachTheCoreAsTheCatalogueHasThem() {
        constexpr int passThroughRow = 16;
        QVERIFY(m_dialog->SetValueText(passThroughRow, u"透传RS232"));
        Expect(Grid(*m_dialog).GetItemText(passThroughRow, COL_VALUE), "透传RS232",
               "Pass through RS232");
        QCOMPARE(m_dialog->GetValueText(passThroughRow), std::u16string(u"透传RS232"));
        // A value that is no choice passes both ways untouched, whatever its language.
        QVERIFY(m_dialog->SetValueText(2, u"中国移动"));
        QCOMPARE(Grid(*m_dialog).GetItemText(2, COL_VALUE), QStringLiteral("中国移动"));
        QCOMPARE(m_dialog->GetValueText(2), std::u16string(u"中国移动"));
    }

    void logLinesTranslateTheTemplateNotTheUnitsTexts() {
        m_dialog->SessionLog({"正在打开串口...", {}});
        m_dialog->SessionLog(
            {"将修改的参数：%1", {u"服务器地址1、服务器端口1、透传串口选项"}, CatalogueTermArg(1)});
        m_dialog->SessionLog({"校验不一致：%1 设备中为“%2”，发送的是“%3”。",
                              {u"接入点", u"cmnet", u"中国移动"},
                              CatalogueTermArg(1)});
        m_dialog->SessionLog(
            {"串口 %1 正被其他程序占用：请关闭占用它的程序后再连接。", {u"/dev/ttyUSB0"}});
        m_dialog->AppendLog(QStringLiteral("TRACE:信号强度 21"));
        const QStringList lines = LogMessages(*m_dialog);
        QCOMPARE(lines.size(), 5);
        Expect(lines[0], "正在打开串口...", "Opening the port...");
        Expect(lines[1], "将修改的参数：服务器地址1、服务器端口1、透传串口选项",
               "Parameters to change: Server 1, Port 1, Pass-through");
        Expect(lines[2], "校验不一致：接入点 设备中为“cmnet”，发送的是“中国移动”。",
               "Verify mismatch: APN is \"cmnet\" in the unit, \"中国移动\" was sent.");
        Expect(lines[3], "串口 /dev/ttyUSB0 正被其他程序占用：请关闭占用它的程序后再连接。",
               "Port /dev/ttyUSB0 is in use by another program: close that program, then "
               "connect again.");
        QCOMPARE(lines[4], QStringLiteral("TRACE:信号强度 21"));
    }

    // The unit's trace lines are its own words, even where they read like a label or a choice.
    void unitTraceLinesStayAsSent() {
        const char* const traces[] = {
            "rsopt=透传RS232 （接入点）", "透传RS232",  "1=透传RS232",           "接入点",
            "服务器地址1、服务器端口1",   "（接入点）", "rsopt（透传串口选项）",
        };
        for (const char* trace : traces) {
            const QByteArray packet =
                QByteArray(R"({"cmd":255,"trace":")") + trace + QByteArray(R"("})");
            QCOMPARE(m_dialog->OnSerialEvent(SERIAL_EVENT_PACKET, ::strdup(packet.constData())), 0);
        }
        const QStringList lines = LogMessages(*m_dialog);
        QCOMPARE(lines.size(), int(std::size(traces)));
        for (int i = 0; i < lines.size(); ++i) {
            QCOMPARE(lines[i], QStringLiteral("TRACE:") + QString::fromUtf8(traces[i]));
        }
    }

    // Lines of a refused parameter file: the parameter is the window's term, what the file
    // holds is the user's text.
    void parameterFileLinesTranslateOnlyTheParameter() {
        ParameterFileError error;
        error.problem = ParameterFileProblem::NotAnOption;
        error.key = "rsopt";
        error.label = u"透传串口选项";
        error.expected = u"0=不透传、1=透传RS232";
        error.found = "\"接入点\"";
        m_dialog->SessionLog(ParameterFileErrorLine(error));
        const QStringList lines = LogMessages(*m_dialog);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].endsWith(
                     m_english ? QStringLiteral("the file has \"接入点\"; nothing was imported.")
                               : QStringLiteral("\"接入点\"，参数没有导入。")),
                 qPrintable(lines[0]));
        if (m_english) {
            QVERIFY2(lines[0].contains(QStringLiteral("rsopt (Pass-through)")) &&
                         lines[0].contains(QStringLiteral("1=Pass through RS232")),
                     qPrintable(lines[0]));
        }
    }

private:
    void Expect(const QString& actual, const char* chinese, const char* english) const {
        const QString expected = QString::fromUtf8(m_english ? english : chinese);
        if (actual != expected) {
            QFAIL(qPrintable(QStringLiteral("'%1', expected '%2'").arg(actual, expected)));
        }
    }
    // In English no text may hold a Chinese character; the Chinese originals are checked one
    // by one (some of them, like "IMSI" or "115200", hold none).
    void CheckLanguage(const QStringList& texts) const {
        if (!m_english) {
            QVERIFY(std::any_of(texts.begin(), texts.end(), HasCjk));
            return;
        }
        for (const QString& text : texts) {
            if (HasCjk(text)) {
                QFAIL(qPrintable(QStringLiteral("not English: '%1'").arg(text)));
            }
        }
    }
    template <class Widget>
    static QString ChildText(QWidget& parent, const char* name) {
        auto* child = parent.findChild<Widget*>(QString::fromLatin1(name));
        return child != nullptr ? child->text() : QStringLiteral("<no %1>").arg(name);
    }

    bool m_english = false;
    WindowTranslators m_translators;
    std::unique_ptr<CKorvanDlg> m_dialog;
};

QTEST_MAIN(WindowLanguageTest)
#include "window_language_test.moc"
