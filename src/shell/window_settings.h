#pragma once

#include <QString>

#include <memory>

class QSettings;

// The framework's registry key text, used as the settings' organisation: on Windows the
// settings live under HKEY_CURRENT_USER\Software\<organisation>\<application>.
inline const QString SETTINGS_ORGANISATION = QStringLiteral("应用程序向导生成的本地应用程序");
inline const QString SETTINGS_APPLICATION = QStringLiteral("korvan");

// What the window remembers between runs: the last port, the baud rate, the verify box, the
// folder of the last export and where the log is written. Reads give the defaults for what was
// never stored or does not read back as its kind.
class WindowSettings {
public:
    // The user's settings: the registry on Windows, a file in the user's configuration folder
    // elsewhere.
    WindowSettings();
    // The settings in the given INI file instead (tests).
    explicit WindowSettings(const QString& iniFile);
    ~WindowSettings();
    WindowSettings(const WindowSettings&) = delete;
    WindowSettings& operator=(const WindowSettings&) = delete;

    // Empty when none is remembered.
    [[nodiscard]] QString LastPort() const;
    void SetLastPort(const QString& port);

    // 0 when none is remembered or it is not a positive whole number.
    [[nodiscard]] int BaudRate() const;
    void SetBaudRate(int baudRate);

    // On unless it was switched off.
    [[nodiscard]] bool VerifyAfterSave() const;
    void SetVerifyAfterSave(bool on);

    // Empty when none is remembered.
    [[nodiscard]] QString LastExportFolder() const;
    void SetLastExportFolder(const QString& folder);

    // Off unless it was switched on.
    [[nodiscard]] bool LogToFile() const;
    void SetLogToFile(bool on);

    // Empty when none was chosen (the program's data folder is used).
    [[nodiscard]] QString LogFolder() const;
    void SetLogFolder(const QString& folder);

    // Writes what was set (it is also written when the object goes); false when the store
    // cannot be written.
    bool Sync();

    // Where the settings live: a file path, or the registry path on Windows.
    [[nodiscard]] QString Location() const;

private:
    std::unique_ptr<QSettings> m_settings;
};
