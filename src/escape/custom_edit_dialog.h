#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPushButton;

// Edits one escaped text on a single line, with buttons that insert the wildcard sequences.
// OK accepts only a well-formed text; the accepted text is kept exactly as typed.
class CCustomEditDialog : public QDialog {
    Q_OBJECT
public:
    // maxLength bounds what the user can add; an initial text that is longer stays whole.
    // A maxLength of 0 or less sets no bound.
    CCustomEditDialog(const QString& title, const QString& text, int maxLength,
                      QWidget* parent = nullptr);

    // The initial text, and after acceptance the accepted text.
    [[nodiscard]] QString Text() const { return m_text; }
    [[nodiscard]] QString Title() const { return m_title; }
    [[nodiscard]] int MaxLength() const { return m_maxLength; }
    [[nodiscard]] QLineEdit* Edit() const { return m_edit; }

private:
    void OnOK();
    void InsertWildcard(const QString& sequence);
    QPushButton* AddWildcardButton(const QString& label, const QString& sequence, const char* name);

    QString m_title;
    int m_maxLength;
    QLineEdit* m_edit;
    QString m_text;
};
