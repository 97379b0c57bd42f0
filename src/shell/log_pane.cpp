#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTime>

#include "shell/korvan_dlg.h"

void CKorvanDlg::AppendLog(const QString& text) {
    const QString stamp =
        QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ");
    // The pane's line break is a new paragraph; a carriage return would start a second one.
    const QString line = stamp + text + QLatin1Char('\n');

    // Whatever the user selected or typed, the line goes to the very end.
    QTextCursor end(m_logEdit->document());
    end.movePosition(QTextCursor::End);
    m_logEdit->setTextCursor(end);
    m_logEdit->setFocus();
    m_logEdit->insertPlainText(line);

    m_logEdit->horizontalScrollBar()->setValue(0);
    m_logEdit->verticalScrollBar()->setValue(m_logEdit->verticalScrollBar()->maximum());
    m_logEdit->ensureCursorVisible();
    m_caretBlinkPause->Wake();
}
