#include "escape/custom_edit_dialog.h"

#include <QCoreApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QValidator>
#include <string_view>

#include "escape/escape_notation.h"
#include "settings/grid_cell.h"

namespace {

// Bounds growth only: an edit may not make the text longer than the limit, but a text that
// is already longer (as given to the dialog) is kept and may shrink.
class LengthLimitValidator : public QValidator {
public:
    LengthLimitValidator(int limit, QLineEdit* edit)
        : QValidator(edit), m_limit(limit), m_accepted(edit->text().size()) {
        connect(edit, &QLineEdit::textChanged, this,
                [this](const QString& text) { m_accepted = text.size(); });
    }

    State validate(QString& input, int& /*pos*/) const override {
        return input.size() <= m_limit || input.size() <= m_accepted ? Acceptable : Invalid;
    }

private:
    qsizetype m_limit;
    qsizetype m_accepted;
};

// A line edit drops its selection when another control of the window takes the focus; this
// one keeps it, so that a wildcard replaces what the user selected and a refused OK leaves
// the selection as it was.
class SelectionKeepingEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void focusOutEvent(QFocusEvent* event) override {
        const int start = selectionStart();
        const int length = selectionLength();
        const int caret = cursorPosition();
        const QString text = this->text();
        QLineEdit::focusOutEvent(event);
        if (length == 0) {
            return;
        }
        // The line edit also drops the selection from a queued call, so restore after it.
        QMetaObject::invokeMethod(
            this,
            [this, start, length, caret, text] {
                if (hasFocus() || hasSelectedText() || this->text() != text) {
                    return;
                }
                if (caret == start) {
                    setSelection(start + length, -length);
                } else {
                    setSelection(start, length);
                }
            },
            Qt::QueuedConnection);
    }
};

// The dialog is laid out in dialog units: horizontal ones are a quarter of the font's average
// character width, vertical ones an eighth of its height.
class DialogUnits {
public:
    explicit DialogUnits(const QFontMetrics& metrics)
        : m_x((metrics.horizontalAdvance(
                   QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                   26 +
               1) /
              2),
          m_y(metrics.height()) {}

    [[nodiscard]] int X(int units) const { return units * m_x / 4; }
    [[nodiscard]] int Y(int units) const { return units * m_y / 8; }
    [[nodiscard]] QRect Rect(int x, int y, int width, int height) const {
        return {X(x), Y(y), X(width), Y(height)};
    }

private:
    int m_x;
    int m_y;
};

}  // namespace

CCustomEditDialog::CCustomEditDialog(const QString& title, const QString& text, int maxLength,
                                     QWidget* parent)
    : QDialog(parent), m_title(title), m_maxLength(maxLength), m_edit(nullptr), m_text(text) {
    const DialogUnits units(fontMetrics());

    // Created in tab order: the edit box, Cancel, OK, then the wildcard buttons.
    m_edit = new SelectionKeepingEdit(this);
    m_edit->setObjectName(QStringLiteral("edit"));
    m_edit->setGeometry(units.Rect(29, 84, 376, 14));

    auto* cancel = new QPushButton(tr("取消"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setGeometry(units.Rect(136, 146, 50, 14));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* ok = new QPushButton(tr("确定"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setGeometry(units.Rect(252, 146, 50, 14));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &CCustomEditDialog::OnOK);

    AddWildcardButton(QStringLiteral("\\"), QStringLiteral("\\\\"), "wildcardBackslash")
        ->setGeometry(units.Rect(65, 55, 36, 14));

    auto* wildcardLabel = new QLabel(tr("插入通配符："), this);
    wildcardLabel->setObjectName(QStringLiteral("wildcardLabel"));
    const QRect labelRect = units.Rect(31, 31, 49, 8);
    wildcardLabel->setGeometry(labelRect.adjusted(
        0, 0, std::max(0, wildcardLabel->sizeHint().width() - labelRect.width()), 0));

    AddWildcardButton(tr("回车"), QStringLiteral("\\r\\n"), "wildcardLineBreak")
        ->setGeometry(units.Rect(131, 55, 36, 14));
    AddWildcardButton(tr("序列号"), QStringLiteral("\\s"), "wildcardSerial")
        ->setGeometry(units.Rect(196, 55, 36, 14));
    AddWildcardButton(QStringLiteral("IMSI"), QStringLiteral("\\m"), "wildcardImsi")
        ->setGeometry(units.Rect(261, 55, 36, 14));
    AddWildcardButton(QStringLiteral("CCID"), QStringLiteral("\\i"), "wildcardCcid")
        ->setGeometry(units.Rect(326, 55, 36, 14));

    auto* note = new QLabel(
        tr("注：特殊字符可用\\xx的方式表示，xx为十六进制，如\\07表示0x07对应字符"), this);
    note->setObjectName(QStringLiteral("noteLabel"));
    note->setTextFormat(Qt::PlainText);
    const QRect noteRect = units.Rect(31, 111, 268, 8);
    note->setGeometry(
        noteRect.adjusted(0, 0, std::max(0, note->sizeHint().width() - noteRect.width()), 0));

    // A font wider than the one the layout was drawn for must not cut the note off.
    setFixedSize(std::max(units.X(436), note->geometry().right() + units.X(31)), units.Y(183));

    setWindowTitle(m_title);
    m_edit->setText(m_text);
    // After the text, so that the limit bounds typing but never cuts the initial text.
    if (m_maxLength > 0) {
        m_edit->setValidator(new LengthLimitValidator(m_maxLength, m_edit));
    }
    m_edit->setFocus();
}

QPushButton* CCustomEditDialog::AddWildcardButton(const QString& label, const QString& sequence,
                                                  const char* name) {
    auto* button = new QPushButton(label, this);
    button->setObjectName(QString::fromLatin1(name));
    // A click leaves the focus in the edit box, so the user types on after a wildcard.
    button->setFocusPolicy(Qt::TabFocus);
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, sequence] { InsertWildcard(sequence); });
    return button;
}

void CCustomEditDialog::InsertWildcard(const QString& sequence) {
    m_edit->insert(sequence);
}

void CCustomEditDialog::OnOK() {
    const QString text = m_edit->text();
    const int position = ValidateEscapedText(std::u16string_view(
        reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
    if (position != 0) {
        QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                        tr("第%1个字符处有误！").arg(position), QMessageBox::Ok, this);
        box.exec();
        return;
    }
    // The unit receives the text as written (it expands the notation itself): it must fit
    // the line whole.
    if (const QString problem = CGridCell::LineTextProblem(text, true); !problem.isEmpty()) {
        QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), problem,
                        QMessageBox::Ok, this);
        box.exec();
        return;
    }
    m_text = text;
    accept();
}
