#pragma once

#include <QApplication>
#include <QTranslator>

#include "shell/command_line.h"

// The application object: names the program and runs the main window.
class CKorvanApp : public QApplication {
    Q_OBJECT
public:
    CKorvanApp(int& argc, char** argv);

    // Runs the main window to its end and gives the process's exit code.
    int InitInstance(const KorvanOptions& options);

private:
    QTranslator m_translator;  // the window's English texts, when the user prefers them
};
