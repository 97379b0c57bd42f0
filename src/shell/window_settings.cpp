/*
 * Keeps the window's remembered state in a QSettings store, one key per value. The default
 * constructor first brings over a file from the former organisation's place, then opens the
 * current store; the other constructor opens a given INI file directly. Getters check what they
 * read, because a user can edit the store by hand, and fall back to a default. Rectangles and
 * column widths pass through NumbersText on the way in and ParseNumbers on the way out, so those
 * two must keep the same format.
 */
#include "shell/window_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include "platform/settings_place.h"

namespace {

// The part before the slash is the QSettings group. Renaming a key makes values stored under the
// old name unreachable.
const QString KEY_LAST_PORT = QStringLiteral("Settings/LastPort");
const QString KEY_BAUD_RATE = QStringLiteral("Settings/BaudRate");
const QString KEY_VERIFY_AFTER_SAVE = QStringLiteral("Settings/VerifyAfterSave");
const QString KEY_LAST_EXPORT_FOLDER = QStringLiteral("Settings/LastExportFolder");
const QString KEY_LOG_TO_FILE = QStringLiteral("Settings/LogToFile");
const QString KEY_LOG_FOLDER = QStringLiteral("Settings/LogFolder");
const QString KEY_WINDOW_RECT = QStringLiteral("Window/Rect");
const QString KEY_COLUMN_WIDTHS = QStringLiteral("Window/ColumnWidths");

// Whole numbers separated by spaces: exactly count of them when count is not 0, each above 0
// when positive is set. Empty when the text is not that.
QList<int> ParseNumbers(const QString& text, int count, bool positive) {
    // Empty parts are dropped, so "10  20 " gives two numbers and an empty text gives none.
    const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QList<int> numbers;
    if (parts.size() != count && count > 0) {
        return {};
    }
    for (const QString& part : parts) {
        bool whole = false;
        const int value = part.toInt(&whole);
        // One bad part discards the whole list: "80 x 120" gives nothing rather than 80 and 120,
        // which would shift later numbers into the wrong places. A number too large for int fails
        // here too.
        if (!whole || (positive && value <= 0)) {
            return {};
        }
        numbers.append(value);
    }
    return numbers;
}

QString NumbersText(const QList<int>& numbers) {
    QStringList parts;
    for (int number : numbers) {
        parts.append(QString::number(number));
    }
    return parts.join(QLatin1Char(' '));
}

std::unique_ptr<QSettings> UserSettings(const std::u16string& organisation) {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QString::fromStdU16String(organisation),
                                       SETTINGS_APPLICATION);
}

}  // namespace

bool MoveFormerSettingsFile(const QString& formerFile, const QString& currentFile) {
    if (!QFileInfo::exists(formerFile) || QFileInfo::exists(currentFile)) {
        return false;
    }
    const QFileInfo current(currentFile);
    // The target folder has to exist before the rename, which does not create it. If either step
    // fails, the caller carries on with the current place.
    if (!QDir().mkpath(current.absolutePath()) || !QFile::rename(formerFile, currentFile)) {
        return false;
    }
    // Only an empty folder is removed: other programs' files there stay.
    (void)QDir().rmdir(QFileInfo(formerFile).absolutePath());
    return true;
}

WindowSettings::WindowSettings() {
    const std::u16string former = FormerSettingsOrganisation();
    const std::u16string organisation = SettingsOrganisation();
    if (!former.empty()) {
        (void)MoveFormerSettingsFile(UserSettings(former)->fileName(),
                                     UserSettings(organisation)->fileName());
    }
    // Opened after the move, so that the first reads already find the moved values.
    m_settings = UserSettings(organisation);
}

WindowSettings::WindowSettings(const QString& iniFile)
    : m_settings(std::make_unique<QSettings>(iniFile, QSettings::IniFormat)) {}

// Defined here because the header only declares QSettings, and unique_ptr needs the complete type
// to delete it.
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
    // Just these two texts switch it off; a missing or unknown value, even "no", counts as on.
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
    // The default is the reverse of VerifyAfterSave: a missing or unknown value, even "yes",
    // counts as off.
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

QRect WindowSettings::WindowRect() const {
    // x y width height, as text: a hand-edited or damaged value gives no rectangle.
    const QList<int> numbers =
        ParseNumbers(m_settings->value(KEY_WINDOW_RECT).toString(), 4, false);
    // The size is checked first, since a failed parse gives an empty list. Only width and height
    // must be positive: "-1200 40 800 600" is valid, as a screen left of the primary one has
    // negative x.
    if (numbers.size() != 4 || numbers[2] <= 0 || numbers[3] <= 0) {
        return {};
    }
    return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

void WindowSettings::SetWindowRect(const QRect& rect) {
    m_settings->setValue(KEY_WINDOW_RECT,
                         NumbersText({rect.x(), rect.y(), rect.width(), rect.height()}));
}

QList<int> WindowSettings::ColumnWidths() const {
    // A count of 0 accepts any number of columns, so the caller has to compare the list's length
    // with its grid.
    return ParseNumbers(m_settings->value(KEY_COLUMN_WIDTHS).toString(), 0, true);
}

void WindowSettings::SetColumnWidths(const QList<int>& widths) {
    m_settings->setValue(KEY_COLUMN_WIDTHS, NumbersText(widths));
}

bool WindowSettings::Sync() {
    m_settings->sync();
    // QSettings keeps an error once it has met one, so a malformed INI file found on opening also
    // gives false here.
    return m_settings->status() == QSettings::NoError;
}

QString WindowSettings::Location() const {
    return m_settings->fileName();
}
