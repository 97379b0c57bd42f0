#include "shell/window_language.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>

bool PrefersEnglish(const QStringList& uiLanguages) {
    for (const QString& tag : uiLanguages) {
        const QString language =
            tag.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
        if (language == QLatin1String("en")) {
            return true;
        }
        if (language == QLatin1String("zh") || language == QLatin1String("c") ||
            language == QLatin1String("posix")) {
            return false;
        }
    }
    return false;
}

QString QtChineseTranslationFile() {
    const QString system = QDir(QLibraryInfo::path(QLibraryInfo::TranslationsPath))
                               .filePath(QFileInfo(EMBEDDED_QT_CHINESE).fileName());
    return QFileInfo(system).isReadable() ? system : EMBEDDED_QT_CHINESE;
}

bool InstallWindowTranslation(WindowTranslators& translators) {
    if (PrefersEnglish(QLocale::system().uiLanguages())) {
        return translators.window.load(QStringLiteral(":/korvan/i18n/korvan_en.qm")) &&
               QCoreApplication::installTranslator(&translators.window);
    }
    // A system copy that does not load (damaged, another format) leaves the built-in one.
    if (translators.qt.load(QtChineseTranslationFile()) ||
        translators.qt.load(EMBEDDED_QT_CHINESE)) {
        (void)QCoreApplication::installTranslator(&translators.qt);
    }
    return false;
}
