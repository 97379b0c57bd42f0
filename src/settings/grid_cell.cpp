#include "settings/grid_cell.h"

#include <QLineEdit>
#include <QToolTip>
#include <QValidator>

#include "platform/code_page.h"

namespace {

// Typing goes on (Intermediate), but the editor does not hand over a text the unit cannot
// take whole.
class CLineTextValidator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int& /*position*/) const override {
        return CGridCell::LineTextProblem(input).isEmpty() ? Acceptable : Intermediate;
    }
};

// The problem beside the editor as the text changes, and in its tip for a second look.
void ShowProblem(QLineEdit* editor) {
    const QString problem = CGridCell::LineTextProblem(editor->text());
    editor->setToolTip(problem);
    if (problem.isEmpty()) {
        QToolTip::hideText();
    } else {
        QToolTip::showText(editor->mapToGlobal(QPoint(0, editor->height())), problem, editor);
    }
}

}  // namespace

CGridCell::CGridCell(QObject* parent) : QStyledItemDelegate(parent) {}

QString CGridCell::LineTextProblem(const QString& text) {
    const LineTextCheck check = CheckLineText(text.toStdU16String());
    switch (check.problem) {
        case LineTextProblem::None:
            break;
        case LineTextProblem::TooLong:
            return tr("内容有%1字节，设备最多收%2字节！")
                .arg(check.bytes)
                .arg(TEXT_BUFFER_BYTES - 1);
        case LineTextProblem::NotInCodePage:
            return tr("第%1个字符“%2”无法用 %3 编码发给设备！")
                .arg(check.position)
                .arg(QString::fromStdU16String(check.character),
                     QString::fromStdString(ActiveCodePageName()));
    }
    return {};
}

QWidget* CGridCell::createEditor(QWidget* parent, const QStyleOptionViewItem& /*option*/,
                                 const QModelIndex& /*index*/) const {
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    editor->setValidator(new CLineTextValidator(editor));
    connect(editor, &QLineEdit::textEdited, editor, [editor] { ShowProblem(editor); });
    return editor;
}

void CGridCell::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        line->setText(index.data(Qt::EditRole).toString());
    }
}

void CGridCell::setModelData(QWidget* editor, QAbstractItemModel* model,
                             const QModelIndex& index) const {
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        // Whatever path the commit took, a text the unit cannot take stays out of the grid.
        if (!LineTextProblem(line->text()).isEmpty()) {
            return;
        }
        model->setData(index, line->text(), Qt::EditRole);
    }
}
