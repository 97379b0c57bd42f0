#pragma once

#include <QString>

#include <functional>

#include "link/configuration_session.h"
#include "link/device_messages.h"
#include "settings/catalogue.h"

class WindowSettings;

// The window's parameter files: the value column written to a file, a file read into it. It
// knows nothing of the exchange; a file with any problem changes nothing and is told in one
// log line that names the key. Its texts are the window's (translated as CKorvanDlg's).
class ParameterFileActions {
public:
    // One line of the window's own words, or a line of the core's words to be translated.
    using LogText = std::function<void(const QString&)>;
    using LogLine = std::function<void(const SessionLine&)>;

    // items and column outlive this; settings, when given, remembers the export folder.
    ParameterFileActions(const SettingCatalogue& items, ValueColumn& column, LogText logText,
                         LogLine logLine, WindowSettings* settings);

    // Where the last file was exported or imported, where the file dialogs open.
    [[nodiscard]] const QString& Folder() const { return m_folder; }
    // The unit's serial number (or "korvan") as a file name in Folder().
    [[nodiscard]] QString SuggestedExportPath() const;

    // Writes the column's values to path as a parameter file; false (and a log line) on
    // failure.
    bool Export(const QString& path);
    // Reads a parameter file into the column without touching the unit; a file with any
    // problem changes nothing. False (and a log line) when refused.
    bool Import(const QString& path);

private:
    const SettingCatalogue& m_items;
    ValueColumn& m_column;
    LogText m_logText;
    LogLine m_logLine;
    WindowSettings* m_settings;
    QString m_folder;
};
