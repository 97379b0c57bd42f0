#pragma once

#include <QStringList>

class QTranslator;

// The window's texts are written in Chinese; an English translation is built into the program.

// Whether the user's interface languages, most wanted first (QLocale::uiLanguages()), put
// English before Chinese. "C" and "POSIX" stand for the original texts.
[[nodiscard]] bool PrefersEnglish(const QStringList& uiLanguages);

// Installs the English texts on the application when the system's interface languages prefer
// them; translator must outlive every window. Whether it did.
bool InstallWindowTranslation(QTranslator& translator);
