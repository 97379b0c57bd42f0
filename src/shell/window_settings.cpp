#include "shell/window_settings.h"

#include <QSettings>
#include <QVariant>

namespace {

const QString KEY_LAST_PORT = QStringLiteral("Settings/LastPort");
const QString KEY_BAUD_RATE = QStringLiteral("Settings/BaudRate");
const QString KEY_VERIFY_AFTER_SAVE = QStringLiteral("Settings/VerifyAfterSave");
const QString KEY_LAST_EXPORT_FOLDER = QStringLiteral("Settings/LastExportFolder");
const QString KEY_LOG_TO_FILE = QStringLiteral("Settings/LogToFile");
const QString KEY_LOG_FOLDER = QStringLiteral("Settings/LogFolder");

}  // namespace

WindowSettings::WindowSettings()
    : m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             SETTINGS_ORGANISATION, SETTINGS_APPLICATION)) {}

WindowSettings::WindowSettings(const QString& iniFile)
    : m_settings(std::make_unique<QSettings>(iniFile, QSettings::IniFormat)) {}

WindowSettings::~WindowSettings() = default;

QString WindowSettings::LastPort() const {
    return m_settings->value(KEY_LAST_PORT).toString();
}

void WindowSettings::SetLastPort(const QString& port) {
    m_settings->setValue(KEY_LAST_PORT, port);
}

int WindowSettings::BaudRate() const {
    // Read as text, so that "9600x" or "1e3" is no rate, whatever the store made of it.
    bool whole = false;
    const int rate = m_settings->value(KEY_BAUD_RATE).toString().toInt(&whole);
    return whole && rate > 0 ? rate : 0;
}

void WindowSettings::SetBaudRate(int baudRate) {
    m_settings->setValue(KEY_BAUD_RATE, baudRate);
}

bool WindowSettings::VerifyAfterSave() const {
    const QString stored = m_settings->value(KEY_VERIFY_AFTER_SAVE).toString();
    if (stored == QLatin1String("false") || stored == QLatin1String("0")) {
        return false;
    }
    return true;
}

void WindowSettings::SetVerifyAfterSave(bool on) {
    m_settings->setValue(KEY_VERIFY_AFTER_SAVE, on);
}

QString WindowSettings::LastExportFolder() const {
    return m_settings->value(KEY_LAST_EXPORT_FOLDER).toString();
}

void WindowSettings::SetLastExportFolder(const QString& folder) {
    m_settings->setValue(KEY_LAST_EXPORT_FOLDER, folder);
}

bool WindowSettings::LogToFile() const {
    const QString stored = m_settings->value(KEY_LOG_TO_FILE).toString();
    return stored == QLatin1String("true") || stored == QLatin1String("1");
}

void WindowSettings::SetLogToFile(bool on) {
    m_settings->setValue(KEY_LOG_TO_FILE, on);
}

QString WindowSettings::LogFolder() const {
    return m_settings->value(KEY_LOG_FOLDER).toString();
}

void WindowSettings::SetLogFolder(const QString& folder) {
    m_settings->setValue(KEY_LOG_FOLDER, folder);
}

bool WindowSettings::Sync() {
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

QString WindowSettings::Location() const {
    return m_settings->fileName();
}
