#include "shell/korvan_app.h"

#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "shell/korvan_dlg.h"
#include "shell/korvan_icon.h"

namespace {

constexpr int SCREENSHOT_POLL_MS = 100;
constexpr int SCREENSHOT_DEADLINE_MS = 20000;

// Presses Connect, and once the unit's report is in the grid saves a picture of the window
// and closes it. Gives up when the exchange ends without a report or takes too long.
void ArrangeScreenshot(CKorvanDlg& dialog, const QString& file, int& exitCode) {
    exitCode = 1;
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.m_connectButton->click(); });
    auto* poll = new QTimer(&dialog);
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, &dialog, [&dialog, &exitCode, poll, file, waited] {
        *waited += SCREENSHOT_POLL_MS;
        if (dialog.m_saveButton->isEnabled()) {
            poll->stop();
            if (dialog.grab().save(file)) {
                exitCode = 0;
            } else {
                std::fprintf(stderr, "korvan: cannot write %s\n", qPrintable(file));
            }
            dialog.reject();
        } else if (dialog.m_connectButton->isEnabled() || *waited >= SCREENSHOT_DEADLINE_MS) {
            poll->stop();
            std::fprintf(stderr, "korvan: the unit sent no report; no screenshot written\n");
            dialog.reject();
        }
    });
    poll->start(SCREENSHOT_POLL_MS);
}

}  // namespace

CKorvanApp::CKorvanApp(int& argc, char** argv) : QApplication(argc, argv) {
    // The executable's name, which also captions message boxes.
    setApplicationName(QStringLiteral("korvan"));
    setApplicationVersion(QStringLiteral(KORVAN_VERSION));
    setWindowIcon(KorvanIcon());
}

int CKorvanApp::InitInstance(const KorvanOptions& options) {
    CKorvanDlg dialog(options.device);
    int exitCode = 0;
    if (!options.screenshotFile.isEmpty()) {
        ArrangeScreenshot(dialog, options.screenshotFile, exitCode);
    }
    dialog.exec();
    return exitCode;
}
