#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTranslator>
#include <QXmlStreamReader>

#include <algorithm>
#include <cctype>

#include "cjk_text.h"
#include "settings/catalogue.h"
#include "shell/window_language.h"

// The English translation: the choice of language, every message of the .ts files finished and
// free of Chinese with the same placeholders as its source, and every text of the Qt-free core
// that the window shows (found in the core's sources, since no tool extracts them) translated.
namespace {

QSet<QString> Placeholders(const QString& text) {
    static const QRegularExpression placeholder(QStringLiteral("%[1-9]"));
    QSet<QString> found;
    for (const QRegularExpressionMatch& match : placeholder.globalMatch(text)) {
        found.insert(match.captured());
    }
    return found;
}

// The plain (unprefixed) string literals of a C++ source that hold Chinese, adjacent literals
// joined as the compiler joins them. Comments and character literals are skipped; u"..." and
// other prefixed literals (separators, catalogue texts of char16_t) are not templates.
QStringList ChineseTemplates(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {QStringLiteral("<cannot read %1>").arg(path)};
    }
    const QByteArray source = file.readAll();
    QStringList literals;
    QByteArray current;
    bool joining = false;  // only blanks since the last plain literal ended
    const qsizetype n = source.size();
    for (qsizetype i = 0; i < n;) {
        const char c = source[i];
        if (c == '/' && i + 1 < n && source[i + 1] == '/') {
            i = source.indexOf('\n', i);
            i = i < 0 ? n : i;
            continue;
        }
        if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            const qsizetype end = source.indexOf("*/", i + 2);
            i = end < 0 ? n : end + 2;
            continue;
        }
        if (c == '\'' || c == '"') {
            const bool prefixed =
                i > 0 &&
                (std::isalnum(static_cast<unsigned char>(source[i - 1])) || source[i - 1] == '_');
            QByteArray text;
            qsizetype j = i + 1;
            for (; j < n && source[j] != c; ++j) {
                if (source[j] == '\\' && j + 1 < n) {
                    const char escaped = source[++j];
                    text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                } else {
                    text += source[j];
                }
            }
            i = j + 1;
            if (c == '\'' || prefixed) {
                joining = false;
                continue;
            }
            if (joining) {
                current += text;
                literals.last() = QString::fromUtf8(current);
            } else {
                current = text;
                literals.append(QString::fromUtf8(current));
            }
            joining = true;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c))) {
            joining = false;
        }
        ++i;
    }
    literals.erase(std::remove_if(literals.begin(), literals.end(),
                                  [](const QString& text) { return !HasCjk(text); }),
                   literals.end());
    return literals;
}

}  // namespace

class TranslationTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(m_translator.load(QStringLiteral(":/korvan/i18n/korvan_en.qm")));
        QVERIFY(QCoreApplication::installTranslator(&m_translator));
    }

    void englishWhenItComesBeforeChinese_data() {
        QTest::addColumn<QStringList>("uiLanguages");
        QTest::addColumn<bool>("english");
        QTest::newRow("en_US.UTF-8") << QStringList{"en-US", "en-Latn-US", "en"} << true;
        QTest::newRow("LANGUAGE=en") << QStringList{"en", "en-Latn-US", "en-US"} << true;
        QTest::newRow("en_GB") << QStringList{"en-GB"} << true;
        QTest::newRow("C") << QStringList{"C"} << false;
        QTest::newRow("POSIX") << QStringList{"POSIX", "en"} << false;
        QTest::newRow("nothing") << QStringList{} << false;
        QTest::newRow("zh_CN") << QStringList{"zh-CN", "zh-Hans-CN", "zh"} << false;
        QTest::newRow("zh_TW") << QStringList{"zh-TW", "zh-Hant-TW"} << false;
        QTest::newRow("Chinese, then English") << QStringList{"zh-CN", "en-US"} << false;
        QTest::newRow("German, then English") << QStringList{"de-DE", "de", "en-US"} << true;
        QTest::newRow("German, then Chinese") << QStringList{"de", "zh-CN", "en"} << false;
        QTest::newRow("German only") << QStringList{"de-DE", "de"} << false;
        QTest::newRow("underscore spelling") << QStringList{"en_US"} << true;
    }
    void englishWhenItComesBeforeChinese() {
        QFETCH(QStringList, uiLanguages);
        QFETCH(bool, english);
        QCOMPARE(PrefersEnglish(uiLanguages), english);
    }

    void everyMessageIsFinishedAndEnglish_data() {
        QTest::addColumn<QString>("tsFile");
        QTest::newRow("window") << QStringLiteral(KORVAN_SOURCE_DIR "/res/i18n/korvan_en.ts");
        QTest::newRow("core") << QStringLiteral(KORVAN_SOURCE_DIR "/res/i18n/korvan_core_en.ts");
    }
    void everyMessageIsFinishedAndEnglish() {
        QFETCH(QString, tsFile);
        QFile file(tsFile);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(tsFile));
        QXmlStreamReader xml(&file);
        QString source;
        int messages = 0;
        while (!xml.atEnd()) {
            if (xml.readNext() != QXmlStreamReader::StartElement) {
                continue;
            }
            if (xml.name() == QLatin1String("source")) {
                source = xml.readElementText();
            } else if (xml.name() == QLatin1String("translation")) {
                const QString type = xml.attributes().value(QLatin1String("type")).toString();
                const QString translation = xml.readElementText();
                ++messages;
                QVERIFY2(type.isEmpty(), qPrintable(type + QLatin1Char(' ') + source));
                QVERIFY2(!translation.isEmpty() && !HasCjk(translation),
                         qPrintable(source + QStringLiteral(" -> ") + translation));
                QVERIFY2(Placeholders(translation) == Placeholders(source),
                         qPrintable(source + QStringLiteral(" -> ") + translation));
            }
        }
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QVERIFY(messages > 20);
    }

    void everyTextOfTheCatalogueIsTranslated() {
        SettingCatalogue items;
        AppendSettingCatalogue(items);
        QStringList texts;
        for (const auto& item : items) {
            texts << QString::fromStdU16String(item->label)
                  << QString::fromStdU16String(item->explanation);
            for (const std::u16string& option : item->options) {
                texts << QString::fromStdU16String(option);
            }
        }
        int chinese = 0;
        for (const QString& text : texts) {
            const QString english = QCoreApplication::translate("Catalogue", text.toUtf8());
            if (HasCjk(text)) {
                ++chinese;
                QVERIFY2(english != text && !HasCjk(english), qPrintable(text));
            } else {
                QCOMPARE(english, text);  // numbers and names such as "115200" stay
            }
        }
        QVERIFY(chinese >= 44);  // 22 labels, 22 explanations, and the choices
    }

    void everyLogLineOfTheCoreIsTranslated() {
        const QDir link(QStringLiteral(KORVAN_SOURCE_DIR "/src/link"));
        QStringList templates;
        for (const QString& name : link.entryList({QStringLiteral("*.cpp")}, QDir::Files)) {
            templates << ChineseTemplates(link.filePath(name));
        }
        // The reading of the sources works: it finds lines of each kind, whole.
        QVERIFY(templates.contains(QStringLiteral("正在打开串口...")));
        QVERIFY(templates.contains(QStringLiteral("串口打开失败！")));
        QVERIFY(templates.contains(
            QStringLiteral("没有权限打开串口 %1：当前用户不在该设备所属的 %2 组中。"
                           "请运行 sudo usermod -aG %2 $USER，然后注销并重新登录。")));
        QVERIFY(templates.contains(
            QStringLiteral("参数文件有误：%1 不对，这不是本程序的参数文件（应有 \"format\": "
                           "\"%2\" 和 \"version\": %3），参数没有导入。")));
        for (const QString& text : templates) {
            const QString english =
                QCoreApplication::translate("ConfigurationSession", text.toUtf8());
            QVERIFY2(english != text && !HasCjk(english), qPrintable(text));
            QCOMPARE(Placeholders(english), Placeholders(text));
        }
    }

private:
    QTranslator m_translator;
};

QTEST_GUILESS_MAIN(TranslationTest)
#include "translation_test.moc"
