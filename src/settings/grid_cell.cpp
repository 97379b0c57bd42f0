#include "settings/grid_cell.h"

#include <QLineEdit>
#include <QToolTip>
#include <QValidator>

namespace {

// Typing goes on (Intermediate), but the editor does not hand over a value the cell may not
// take.
class CValueValidator : public QValidator {
public:
    CValueValidator(const CGridCell* cell, int row, QObject* parent)
        : QValidator(parent), m_cell(cell), m_row(row) {}
    State validate(QString& input, int& /*position*/) const override {
        return m_cell->ValueProblem(m_row, input).isEmpty() ? Acceptable : Intermediate;
    }

private:
    const CGridCell* m_cell;
    int m_row;
};

// The problem beside the editor as the text changes, and in its tip for a second look.
void ShowProblem(const CGridCell* cell, int row, QLineEdit* editor) {
    const QString problem = cell->ValueProblem(row, editor->text());
    editor->setToolTip(problem);
    if (problem.isEmpty()) {
        QToolTip::hideText();
    } else {
        QToolTip::showText(editor->mapToGlobal(QPoint(0, editor->height())), problem, editor);
    }
}

CGridCell::Rules& GivenRules() {
    static CGridCell::Rules rules;
    return rules;
}

}  // namespace

void CGridCell::SetRules(Rules rules) {
    GivenRules() = std::move(rules);
}

CGridCell::CGridCell(QObject* parent) : QStyledItemDelegate(parent) {}

void CGridCell::SetValueCheck(ValueCheck check) {
    m_check = std::move(check);
}

QString CGridCell::ValueProblem(int row, const QString& text) const {
    return m_check ? m_check(row, text) : LineTextProblem(text);
}

QString CGridCell::LineTextProblem(const QString& text, bool escaped) {
    return GivenRules().textProblem ? GivenRules().textProblem(text, escaped) : QString();
}

QWidget* CGridCell::createEditor(QWidget* parent, const QStyleOptionViewItem& /*option*/,
                                 const QModelIndex& index) const {
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    const int row = index.row();
    editor->setValidator(new CValueValidator(this, row, editor));
    connect(editor, &QLineEdit::textEdited, editor,
            [this, row, editor] { ShowProblem(this, row, editor); });
    return editor;
}

void CGridCell::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        // The editor starts from what the cell shows, so that editing begins from what the user
        // sees.
        line->setText(displayText(index.data(Qt::EditRole), QLocale()));
    }
}

QString CGridCell::displayText(const QVariant& value, const QLocale& locale) const {
    if (value.typeId() != QMetaType::QString) {
        return QStyledItemDelegate::displayText(value, locale);
    }
    const QString text = value.toString();
    return GivenRules().shown ? GivenRules().shown(text) : text;
}

void CGridCell::setModelData(QWidget* editor, QAbstractItemModel* model,
                             const QModelIndex& index) const {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        // The cell's showing of a value it cannot show as it is, left as it was: the value
        // stays, nothing changes without the user's edit.
        const QString value = index.data(Qt::EditRole).toString();
        if (line->text() != value && line->text() == displayText(value, QLocale())) {
            return;
        }
        // Whatever path the commit took, a value the cell may not take stays out of the grid.
        if (!ValueProblem(index.row(), line->text()).isEmpty()) {
            return;
        }
        model->setData(index, line->text(), Qt::EditRole);
    }
}
