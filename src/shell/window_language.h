#pragma once

#include <QString>
#include <QStringList>
#include <QTranslator>

// The window's texts are written in Chinese; an English translation is built into the program.
// Qt's own texts (edit menus, file dialogs, standard buttons) are English in Qt itself, so the
// Chinese window loads Qt's Chinese translation for them. That translation is Qt's file, under
// Qt's licence (GPL-3 with The Qt Company's exception), so it ships beside the program as Qt
// deploys it, never inside it; without it Qt's texts stay English.

// Whether the user's interface languages, most wanted first (QLocale::uiLanguages()), put
// English before Chinese. "C" and "POSIX" stand for the original texts.
[[nodiscard]] bool PrefersEnglish(const QStringList& uiLanguages);

// Qt's Chinese texts, the file's name in a Qt translations folder.
inline const QString QT_CHINESE_FILE = QStringLiteral("qtbase_zh_CN.qm");

// The folders Qt's translations are looked for in, first choice first: `translations` beside
// the program (the Windows zip and installer carry Qt's files there), then the translations
// folder of the Qt the program runs on (the system's on Linux).
[[nodiscard]] QStringList QtTranslationFolders();

// The first readable file named fileName in folders; empty when none holds one.
[[nodiscard]] QString FindTranslationFile(const QStringList& folders, const QString& fileName);

// The translations the window installs on the application; they must outlive every window.
struct WindowTranslators {
    QTranslator window;  // the window's English texts
    QTranslator qt;      // Qt's own texts in Chinese
};

// Installs the texts of the language the system's interface languages prefer: the window's
// English translation, or Qt's Chinese texts (the first found in qtFolders) beside the window's
// Chinese. Whether the window's English texts were installed.
bool InstallWindowTranslation(WindowTranslators& translators,
                              const QStringList& qtFolders = QtTranslationFolders());
