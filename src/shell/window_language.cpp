#include "shell/window_language.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTranslator>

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

bool InstallWindowTranslation(QTranslator& translator) {
    if (!PrefersEnglish(QLocale::system().uiLanguages())) {
        return false;
    }
    return translator.load(QStringLiteral(":/korvan/i18n/korvan_en.qm")) &&
           QCoreApplication::installTranslator(&translator);
}
