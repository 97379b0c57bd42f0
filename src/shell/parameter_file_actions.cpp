/*
 * Carries parameter values between the column and a file. Export collects every item's text,
 * formats it and writes it in one go; Import parses the whole file before it touches the column.
 * Catalogue index i is column row i + 1 in both directions. Either success moves the folder that
 * the next suggested path uses, but only Export stores it in the settings.
 */
#include "shell/parameter_file_actions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/parameter_file.h"
#include "platform/atomic_file.h"
#include "shell/window_settings.h"

namespace {

// The window's words: the translations live under the window's context.
QString WindowText(const char* text) {
    // The lookup happens here at run time; QT_TRANSLATE_NOOP at the callers only marks the text,
    // which comes back unchanged when it has no translation.
    return QCoreApplication::translate("CKorvanDlg", text);
}

}  // namespace

ParameterFileActions::ParameterFileActions(const SettingCatalogue& items, ValueColumn& column,
                                           LogText logText, LogLine logLine,
                                           WindowSettings* settings)
    : m_items(items),
      m_column(column),
      m_logText(std::move(logText)),
      m_logLine(std::move(logLine)),
      m_settings(settings) {
    if (m_settings != nullptr) {
        m_folder = m_settings->LastExportFolder();
    }
}

QString ParameterFileActions::SuggestedExportPath() const {
    // Row 1 is catalogue item 0; a text of blanks only trims to empty and gives "korvan.json".
    const QString serial = QString::fromStdU16String(m_column.GetValueText(1)).trimmed();
    const QString name =
        (serial.isEmpty() ? QStringLiteral("korvan") : serial) + QStringLiteral(".json");
    return QDir(m_folder).filePath(name);
}

bool ParameterFileActions::Export(const QString& path) {
    std::vector<std::u16string> values;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        values.push_back(m_column.GetValueText(static_cast<int>(i) + 1));
    }
    const QDateTime now = QDateTime::currentDateTime();
    // A local time prints in ISO form without its offset; converted to a fixed offset it ends in
    // one, such as +08:00.
    const QString time = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
    const std::string text = WriteParameterFile(m_items, values, time.toStdString());
    std::string why;
    if (!WriteFileAtomically(path.toStdString(), text, &why)) {
        // Both values go in by one arg call, so a "%2" inside the path is not taken for the place
        // of the reason.
        m_logText(WindowText(QT_TRANSLATE_NOOP("CKorvanDlg", "参数导出失败：%1（%2）"))
                      .arg(QDir::toNativeSeparators(path), QString::fromStdString(why)));
        return false;
    }
    m_folder = QFileInfo(path).absolutePath();
    if (m_settings != nullptr) {
        m_settings->SetLastExportFolder(m_folder);
        (void)m_settings->Sync();
    }
    m_logText(WindowText(QT_TRANSLATE_NOOP("CKorvanDlg", "参数已导出到 %1"))
                  .arg(QDir::toNativeSeparators(path)));
    return true;
}

bool ParameterFileActions::Import(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        m_logText(WindowText(QT_TRANSLATE_NOOP("CKorvanDlg", "无法读取参数文件 %1：%2"))
                      .arg(QDir::toNativeSeparators(path), file.errorString()));
        return false;
    }
    const QByteArray bytes = file.readAll();
    const ParameterFileContents contents =
        ReadParameterFile(m_items, std::string_view(bytes.constData(), std::size_t(bytes.size())));
    if (contents.error.problem != ParameterFileProblem::None) {
        m_logLine(ParameterFileErrorLine(contents.error));
        return false;
    }
    m_folder = QFileInfo(path).absolutePath();
    for (const auto& [item, text] : contents.values) {
        m_column.SetValueText(static_cast<int>(item) + 1, text);
    }
    m_column.RefreshGrid();
    m_logText(WindowText(
                  QT_TRANSLATE_NOOP("CKorvanDlg", "已从 %1 导入 %2 项参数，按“保存参数”写入设备。"))
                  .arg(QDir::toNativeSeparators(path))
                  .arg(contents.values.size()));
    // Read after the loop, so row 1 holds the file's value if it gave one, else the earlier text.
    // An empty line text means there is nothing to log.
    if (const SessionLine line = ImportedSerialNumberLine(contents, m_column.GetValueText(1));
        *line.text != '\0') {
        m_logLine(line);
    }
    return true;
}
