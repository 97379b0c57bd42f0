#include "shell/korvan_app.h"

#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "shell/korvan_dlg.h"
#include "shell/korvan_icon.h"
#include "shell/window_language.h"
#include "shell/window_settings.h"

namespace {

constexpr int SCREENSHOT_POLL_MS = 100;
constexpr int SCREENSHOT_DEADLINE_MS = 20000;

// Presses Connect, and once the unit's report is in the grid saves a picture of the window
// and closes it. Gives up when the exchange ends without a report or takes too long.
void ArrangeScreenshot(CKorvanDlg& dialog, const QString& file, int& exitCode) {
    exitCode = 1;
    auto* connectButton = dialog.findChild<QPushButton*>(QStringLiteral("connectButton"));
    auto* saveButton = dialog.findChild<QPushButton*>(QStringLiteral("saveButton"));
    QTimer::singleShot(0, &dialog, [connectButton] { connectButton->click(); });
    auto* poll = new QTimer(&dialog);
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, &dialog, [=, &dialog, &exitCode] {
        *waited += SCREENSHOT_POLL_MS;
        if (saveButton->isEnabled()) {
            poll->stop();
            if (dialog.grab().save(file)) {
                exitCode = 0;
            } else {
                std::fprintf(stderr, "korvan: cannot write %s\n", qPrintable(file));
            }
            dialog.done(QDialog::Rejected);
        } else if (connectButton->isEnabled() || *waited >= SCREENSHOT_DEADLINE_MS) {
            poll->stop();
            std::fprintf(stderr, "korvan: the unit sent no report; no screenshot written\n");
            dialog.done(QDialog::Rejected);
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
    (void)InstallWindowTranslation(m_translators);
}

int CKorvanApp::InitInstance(const KorvanOptions& options) {
    // A documentation screenshot must not depend on, or change, what the user's runs remember.
    const bool remember = options.screenshotFile.isEmpty();
    std::unique_ptr<WindowSettings> settings =
        remember ? std::make_unique<WindowSettings>() : nullptr;
    CKorvanDlg dialog(options.device, SystemSerialPorts, settings.get());
    int exitCode = 0;
    if (!options.screenshotFile.isEmpty()) {
        ArrangeScreenshot(dialog, options.screenshotFile, exitCode);
    }
    dialog.exec();
    return exitCode;
}
