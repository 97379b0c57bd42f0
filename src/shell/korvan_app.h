#pragma once

#include <QApplication>
#include <QString>

// What the command line asks of one run.
struct KorvanOptions {
    QString device;          // listed first and selected; empty for none
    QString screenshotFile;  // when set: connect, wait for the report, save the window, exit
};

// The application object: names the program and runs the main window.
class CKorvanApp : public QApplication {
    Q_OBJECT
public:
    CKorvanApp(int& argc, char** argv);

    // Runs the main window to its end and gives the process's exit code.
    int InitInstance(const KorvanOptions& options);
};
