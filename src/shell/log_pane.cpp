#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTime>

#include <memory>
#include <string>

#include "platform/atomic_file.h"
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

void CKorvanDlg::ShowLogMenu(const QPoint& position) {
    const std::unique_ptr<QMenu> menu(m_logEdit->createStandardContextMenu());
    menu->addSeparator();
    QAction* save = menu->addAction(tr("保存日志…"), this, &CKorvanDlg::OnSaveLog);
    save->setObjectName(QStringLiteral("saveLogAction"));
    // The menu is asked for over the pane's viewport, which scrolls under the frame.
    menu->exec(m_logEdit->viewport()->mapToGlobal(position));
}

void CKorvanDlg::OnSaveLog() {
    const QString name =
        QStringLiteral("korvan-%1.log")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const QString path = QFileDialog::getSaveFileName(
        this, tr("保存日志"), QDir(m_parameterFiles.Folder()).filePath(name),
        tr("日志文件 (*.log *.txt);;所有文件 (*)"));
    if (!path.isEmpty()) {
        SaveLog(path);
    }
}

bool CKorvanDlg::SaveLog(const QString& path) {
    const QByteArray text = m_logEdit->toPlainText().toUtf8();
    std::string why;
    if (!WriteFileAtomically(path.toStdString(), std::string_view(text.constData(), text.size()),
                             &why)) {
        AppendLog(tr("日志保存失败：%1（%2）")
                      .arg(QDir::toNativeSeparators(path), QString::fromStdString(why)));
        return false;
    }
    AppendLog(tr("日志已保存到 %1").arg(QDir::toNativeSeparators(path)));
    return true;
}
