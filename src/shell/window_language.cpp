/*
 * Picks the display language from the system's ordered preferences and loads the translator for it
 * into the caller's WindowTranslators. InstallWindowTranslation asks PrefersEnglish first: one
 * branch loads a resource built into the program, the other looks through folders on disk for Qt's
 * own file. The application object must exist beforehand, since both the program folder and the
 * installing depend on it.
 */
#include "shell/window_language.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>

bool PrefersEnglish(const QStringList& uiLanguages) {
    for (const QString& tag : uiLanguages) {
        // Cuts region and script off either tag form: "en-GB" and "en_GB" both become "en".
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
    // Other languages are skipped, so {"de-DE", "en-US"} prefers English, while {"de-DE"} alone
    // ends here.
    return false;
}

QStringList QtTranslationFolders() {
    return {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

QString FindTranslationFile(const QStringList& folders, const QString& fileName) {
    for (const QString& folder : folders) {
        const QFileInfo file(QDir(folder), fileName);
        if (file.isFile() && file.isReadable()) {
            return file.filePath();
        }
    }
    return {};
}

bool InstallWindowTranslation(WindowTranslators& translators, const QStringList& qtFolders) {
    if (PrefersEnglish(QLocale::system().uiLanguages())) {
        return translators.window.load(QStringLiteral(":/korvan/i18n/korvan_en.qm")) &&
               QCoreApplication::installTranslator(&translators.window);
    }
    // Without Qt's file (not installed, damaged) Qt's own texts stay English; the window works.
    const QString file = FindTranslationFile(qtFolders, QT_CHINESE_FILE);
    if (file.isEmpty() || !translators.qt.load(file)) {
        qDebug(
            "korvan: Qt's Chinese texts (%s) not found or not loaded in %s; Qt's own texts "
            "stay English",
            qPrintable(QT_CHINESE_FILE), qPrintable(qtFolders.join(QLatin1String(", "))));
        return false;
    }
    (void)QCoreApplication::installTranslator(&translators.qt);
    return false;
}
