#pragma once

#include <QApplication>

#include "shell/command_line.h"
#include "shell/window_language.h"

// The application object: names the program and runs the main window.
class CKorvanApp : public QApplication {
    Q_OBJECT
public:
    CKorvanApp(int& argc, char** argv);

    // Runs the main window to its end and gives the process's exit code.
    int InitInstance(const KorvanOptions& options);

private:
    WindowTranslators m_translators;  // the window's language, and Qt's texts in it
};
