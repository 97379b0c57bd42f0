#include "settings/grid_cell_numeric.h"

#include <QLineEdit>

namespace {

bool IsAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// True when the non-digits of text, in order, can be picked out of those of base.
bool AddsNoNonDigit(const QString& text, const QString& base) {
    qsizetype from = 0;
    for (const QChar c : text) {
        if (IsAsciiDigit(c)) {
            continue;
        }
        while (from < base.size() && (IsAsciiDigit(base[from]) || base[from] != c)) {
            ++from;
        }
        if (from == base.size()) {
            return false;
        }
        ++from;
    }
    return true;
}

}  // namespace

CDigitsOnlyValidator::CDigitsOnlyValidator(const QString& accepted, QObject* parent)
    : QValidator(parent), m_accepted(accepted) {
    if (auto* line = qobject_cast<QLineEdit*>(parent)) {
        connect(line, &QLineEdit::textChanged, this, &CDigitsOnlyValidator::Accept);
    }
}

QValidator::State CDigitsOnlyValidator::validate(QString& input, int& /*pos*/) const {
    return AddsNoNonDigit(input, m_accepted) ? Acceptable : Invalid;
}

CGridCellNumeric::CGridCellNumeric(QObject* parent) : CGridCell(parent) {}

void CGridCellNumeric::setEditorData(QWidget* editor, const QModelIndex& index) const {
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (line == nullptr) {
        return;
    }
    // The line edit only reverts a change when the text before it was valid, so the cell's
    // text goes in first and becomes the validator's starting point.
    const QValidator* previous = line->validator();
    line->setValidator(nullptr);
    delete previous;
    CGridCell::setEditorData(editor, index);
    line->setValidator(new CDigitsOnlyValidator(line->text(), line));
}
