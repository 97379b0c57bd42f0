#pragma once

#include <QList>
#include <QRect>
#include <QString>

#include <memory>

class QSettings;

inline const QString SETTINGS_APPLICATION = QStringLiteral("korvan");

// Moves a settings file kept by an earlier version to where the settings live now, once: only
// when the former file exists and the current one does not (a current file is never replaced).
// The former folder goes too when that leaves it empty. Whether a file was moved.
bool MoveFormerSettingsFile(const QString& formerFile, const QString& currentFile);

// What the window remembers between runs: the last port, the baud rate, the verify box, the
// folder of the last export, where the log is written, the window's place and size and the grid's column widths. Reads give
// the defaults for what was never stored or does not read back as its kind.
class WindowSettings {
public:
    // The user's settings: the registry on Windows, $XDG_CONFIG_HOME/korvan/korvan.conf
    // (~/.config/korvan/korvan.conf) elsewhere, where a file an earlier version left is moved
    // first.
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

    // The window's place (its frame's top left corner) and size (inside the frame) in screen
    // coordinates; an empty rectangle when none is remembered.
    [[nodiscard]] QRect WindowRect() const;
    void SetWindowRect(const QRect& rect);

    // The grid's column widths, fixed column first; empty when none are remembered or any
    // is not a positive whole number.
    [[nodiscard]] QList<int> ColumnWidths() const;
    void SetColumnWidths(const QList<int>& widths);

    // Writes what was set (it is also written when the object goes); false when the store
    // cannot be written.
    bool Sync();

    // Where the settings live: a file path, or the registry path on Windows.
    [[nodiscard]] QString Location() const;

private:
    std::unique_ptr<QSettings> m_settings;
};
