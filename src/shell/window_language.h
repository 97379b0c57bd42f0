#pragma once

#include <QString>
#include <QStringList>
#include <QTranslator>

// The window's texts are written in Chinese; an English translation is built into the program.
// Qt's own texts (edit menus, file dialogs, standard buttons) are English in Qt itself, so the
// Chinese window loads Qt's Chinese translation for them.

// Whether the user's interface languages, most wanted first (QLocale::uiLanguages()), put
// English before Chinese. "C" and "POSIX" stand for the original texts.
[[nodiscard]] bool PrefersEnglish(const QStringList& uiLanguages);

// Qt's Chinese texts: the copy built into the program.
inline const QString EMBEDDED_QT_CHINESE = QStringLiteral(":/korvan/i18n/qtbase_zh_CN.qm");

// Where Qt's Chinese texts are read from: the system's Qt translations folder when it holds
// them (kept in step with the Qt the program runs on), else the copy built into the program.
[[nodiscard]] QString QtChineseTranslationFile();

// The translations the window installs on the application; they must outlive every window.
struct WindowTranslators {
    QTranslator window;  // the window's English texts
    QTranslator qt;      // Qt's own texts in Chinese
};

// Installs the texts of the language the system's interface languages prefer: the window's
// English translation, or Qt's Chinese texts beside the window's Chinese. Whether the window's
// English texts were installed.
bool InstallWindowTranslation(WindowTranslators& translators);
