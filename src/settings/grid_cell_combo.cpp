/*
 * Edits a grid cell through a text field joined to an option list. CGridCellCombo creates the
 * editor from the cell's item data, fills it, places it and stores its text. Inside the editor,
 * typing moves the list's selection, while arrow keys and clicks copy an option into the field. A
 * click or lost focus ends the edit through Commit, which makes the delegate store and close; the
 * ending keys are passed to the frame for the view to handle. The m_ended flag keeps these two
 * ways from both committing.
 */
#include "settings/grid_cell_combo.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>

#include "settings/grid_ctrl.h"

namespace {

// Longer lists scroll: 25 options still take the height of ten rows.
constexpr int kMostVisibleOptions = 10;

}  // namespace

CComboCellEditor::CComboCellEditor(const QStringList& options, bool listOpen, QWidget* parent)
    : QFrame(parent), m_field(new QLineEdit(this)), m_list(new QListWidget(this)) {
    // The editor lies over the painted cell, whose text would otherwise show through.
    setAutoFillBackground(true);
    // A click anywhere in the editor must keep the focus in the field: the view would
    // otherwise take it and end the edit before the click reaches the list.
    setFocusPolicy(Qt::StrongFocus);
    setFocusProxy(m_field);
    m_field->setObjectName(QStringLiteral("comboField"));
    m_field->setFrame(false);
    m_field->installEventFilter(this);
    m_list->setObjectName(QStringLiteral("comboList"));
    // Clicking an option must not move the focus, or the field's FocusOut could end the edit
    // before itemClicked arrives.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->addItems(options);
    m_list->setVisible(listOpen && !options.isEmpty());

    // textEdited fires for the user's typing but not for setText, so filling the field from code
    // does not start another search.
    connect(m_field, &QLineEdit::textEdited, this, &CComboCellEditor::SelectMatchingOption);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        m_list->setCurrentItem(item);
        m_field->setText(item->text());
        Commit();
    });
}

QString CComboCellEditor::Text() const {
    return m_field->text();
}

void CComboCellEditor::SetText(const QString& text) {
    m_field->setText(text);
    const auto matches = m_list->findItems(text, Qt::MatchExactly);
    // Text that equals no option stays in the field with nothing selected in the list.
    m_list->setCurrentItem(matches.isEmpty() ? nullptr : matches.front());
    if (!matches.isEmpty()) {
        m_list->scrollToItem(matches.front());
    }
}

bool CComboCellEditor::IsListOpen() const {
    // Not isVisible, which is false for every child until the editor itself is shown.
    return !m_list->isHidden();
}

void CComboCellEditor::SetListOpen(bool open) {
    m_list->setVisible(open && m_list->count() > 0);
    // The rectangle is invalid until the first PlaceAt. After that, opening or closing the list
    // changes the frame's height, so the layout is redone.
    if (m_cell.isValid()) {
        PlaceAt(m_cell);
    }
}

int CComboCellEditor::ListHeight() const {
    if (m_list->isHidden() || m_list->count() == 0) {
        return 0;
    }
    const int rows = std::min(m_list->count(), kMostVisibleOptions);
    return rows * m_list->sizeHintForRow(0) + 2 * m_list->frameWidth();
}

void CComboCellEditor::PlaceAt(const QRect& cell) {
    m_cell = cell;
    const int listHeight = ListHeight();
    const int room = parentWidget() != nullptr ? parentWidget()->height() : cell.bottom();
    // The list goes above only if it does not fit below and does fit above; with room on neither
    // side it stays below. In a parent 300 high, a cell from 260 to 279 with a list of 100 puts
    // the frame at 160, 120 high, with the field at 100 inside it.
    const bool above = cell.bottom() + listHeight >= room && cell.top() - listHeight >= 0;
    const int top = above ? cell.top() - listHeight : cell.top();
    setGeometry(cell.left(), top, cell.width(), cell.height() + listHeight);
    m_field->setGeometry(0, above ? listHeight : 0, cell.width(), cell.height());
    m_list->setGeometry(0, above ? 0 : cell.height(), cell.width(), listHeight);
}

void CComboCellEditor::SelectMatchingOption(const QString& text) {
    // Every option starts with the empty string, so a search would select the first one.
    if (text.isEmpty()) {
        m_list->setCurrentItem(nullptr);
        return;
    }
    // Only the selection follows: typing 19 selects 19200 but leaves 19 in the field. Without a
    // match the earlier selection stays.
    const auto matches = m_list->findItems(text, Qt::MatchStartsWith);
    if (!matches.isEmpty()) {
        m_list->setCurrentItem(matches.front());
        m_list->scrollToItem(matches.front());
    }
}

void CComboCellEditor::StepOption(int step) {
    if (m_list->count() == 0) {
        return;
    }
    // With nothing selected, either arrow goes to the first option. Otherwise the step stops at
    // the ends: with eight options, Down on row 7 stays on 7.
    const int row = m_list->currentRow() < 0
                        ? 0
                        : std::clamp(m_list->currentRow() + step, 0, m_list->count() - 1);
    m_list->setCurrentRow(row);
    m_field->setText(m_list->item(row)->text());
    // Selected text is replaced by the next character typed.
    m_field->selectAll();
}

void CComboCellEditor::Commit() {
    // Closing the editor after a click can take the focus from the field, which would commit a
    // second time.
    if (!m_ended) {
        m_ended = true;
        emit Committed();
    }
}

bool CComboCellEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_field) {
        return QFrame::eventFilter(watched, event);
    }
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
            case Qt::Key_Up:
            case Qt::Key_Down:
                if ((key->modifiers() & Qt::AltModifier) != 0) {
                    SetListOpen(!IsListOpen());
                } else {
                    StepOption(key->key() == Qt::Key_Up ? -1 : 1);
                }
                // Consumed here, so the arrows do not also reach the field.
                return true;
            case Qt::Key_F4:
                SetListOpen(!IsListOpen());
                return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Escape:
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
                // The view's editor handling watches the frame, not the field; it commits or
                // reverts, and the focus leaving afterwards must not commit again.
                m_ended = true;
                QCoreApplication::sendEvent(this, event);
                return true;
            default:
                break;
        }
    } else if (event->type() == QEvent::FocusOut) {
        const QWidget* now = QApplication::focusWidget();
        // Focus moving to a child of this frame does not end the edit; focus leaving for another
        // widget, or for none, does.
        if (now == nullptr || !isAncestorOf(now)) {
            Commit();
        }
    }
    return QFrame::eventFilter(watched, event);
}

CGridCellCombo::CGridCellCombo(QObject* parent) : CGridCell(parent) {}

QWidget* CGridCellCombo::createEditor(QWidget* parent, const QStyleOptionViewItem& /*option*/,
                                      const QModelIndex& index) const {
    const QStringList options = index.data(CGridCtrl::ComboOptionsRole).toStringList();
    const QVariant style = index.data(CGridCtrl::ComboStyleRole);
    // A cell without a style gets the drop-down kind, with the list closed at first.
    const bool simple = style.isValid() && style.toInt() == CGridCtrl::CBS_SIMPLE;
    auto* editor = new CComboCellEditor(options, simple, parent);
    // The delegate's signals are not const while createEditor is. As the connection's context,
    // self also ends it when the delegate is destroyed.
    auto* self = const_cast<CGridCellCombo*>(this);
    connect(editor, &CComboCellEditor::Committed, self, [self, editor] {
        // Storing must come before closing, since closing lets the view dispose of the editor and
        // its text.
        emit self->commitData(editor);
        emit self->closeEditor(editor, QAbstractItemDelegate::NoHint);
    });
    return editor;
}

void CGridCellCombo::setEditorData(QWidget* editor, const QModelIndex& index) const {
    if (auto* combo = qobject_cast<CComboCellEditor*>(editor)) {
        combo->SetText(index.data(Qt::EditRole).toString());
    }
}

void CGridCellCombo::setModelData(QWidget* editor, QAbstractItemModel* model,
                                  const QModelIndex& index) const {
    if (auto* combo = qobject_cast<CComboCellEditor*>(editor)) {
        model->setData(index, combo->Text(), Qt::EditRole);
    }
}

void CGridCellCombo::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const {
    if (auto* combo = qobject_cast<CComboCellEditor*>(editor)) {
        // The base class would fit the editor to the cell alone, leaving no space for the list.
        combo->PlaceAt(option.rect);
    } else {
        CGridCell::updateEditorGeometry(editor, option, index);
    }
}
