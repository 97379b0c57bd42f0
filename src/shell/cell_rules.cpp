/*
 * Wraps the core's UTF-16 value check and display form in QString functions and registers both
 * with CGridCell in one static call.
 */
#include "shell/cell_rules.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include "link/cell_value.h"
#include "link/configuration_session.h"
#include "settings/grid_cell.h"

namespace {

QString TextProblem(const QString& text, bool escaped) {
    const SessionLine line =
        CellValueProblemLine(CheckCellText(text.toStdU16String(), escaped), {});
    // An empty line text means the value may stand, reported as an empty QString.
    if (*line.text == '\0') {
        return {};
    }
    SessionLine shown{nullptr, line.args};
    const QByteArray words =
        QCoreApplication::translate("ConfigurationSession", line.text).toUtf8();
    // Points into words, which must outlive the formatting below.
    shown.text = words.constData();
    return QString::fromStdU16String(FormatSessionLine(shown));
}

QString Shown(const QString& value) {
    return QString::fromStdU16String(CellShownText(value.toStdU16String()));
}

}  // namespace

void GiveCellsTheCoreRules() {
    CGridCell::SetRules({TextProblem, Shown});
}
