#include "shell/log_pane.h"

#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "link/log_file.h"
#include "platform/atomic_file.h"
#include "platform/local_time.h"
#include "shell/korvan_dlg.h"
#include "shell/window_settings.h"

namespace {

// Posted after a line went in at once: the event loop has come back once it arrives.
const auto kSameEventEnded = QEvent::Type(QEvent::registerEventType());

}  // namespace

LogPane::LogPane(QWidget* parent) : QWidget(parent) {
    m_edit = new QPlainTextEdit(this);
    m_edit->setObjectName(QStringLiteral("logEdit"));
    // One log line per row, scrolled sideways when long, as the unit's trace lines can be.
    m_edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Without undo the document also frees the text of dropped lines; with it, every line
    // would be kept for an undo that nobody wants of a log.
    m_edit->document()->setUndoRedoEnabled(false);
    m_edit->installEventFilter(this);

    m_jumpButton = new QToolButton(m_edit);
    m_jumpButton->setObjectName(QStringLiteral("newLinesButton"));
    m_jumpButton->setText(tr("新的日志 ↓"));
    m_jumpButton->setToolTip(tr("有新的日志行：转到最后一行并跟随"));
    // A click must not take the keys from wherever the user was typing.
    m_jumpButton->setFocusPolicy(Qt::NoFocus);
    m_jumpButton->hide();
    connect(m_jumpButton, &QToolButton::clicked, this, &LogPane::JumpToEnd);
    connect(m_edit->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (IsFollowing()) {
            m_jumpButton->hide();
        }
    });

    m_findBar = new QWidget(this);
    m_findBar->setObjectName(QStringLiteral("logFindBar"));
    m_findEdit = new QLineEdit(m_findBar);
    m_findEdit->setObjectName(QStringLiteral("logFindEdit"));
    m_findEdit->setPlaceholderText(tr("在日志中查找"));
    m_findEdit->installEventFilter(this);
    auto* next = new QToolButton(m_findBar);
    next->setText(tr("下一个"));
    auto* close = new QToolButton(m_findBar);
    close->setText(QStringLiteral("×"));
    close->setToolTip(tr("关闭查找 (Esc)"));
    auto* findLayout = new QHBoxLayout(m_findBar);
    findLayout->setContentsMargins(0, 0, 0, 0);
    findLayout->addWidget(new QLabel(tr("查找"), m_findBar));
    findLayout->addWidget(m_findEdit, 1);
    findLayout->addWidget(next);
    findLayout->addWidget(close);
    m_findBar->hide();
    const auto findTyped = [this] { FindNext(m_findEdit->text()); };
    connect(m_findEdit, &QLineEdit::returnPressed, this, findTyped);
    connect(next, &QToolButton::clicked, this, findTyped);
    connect(close, &QToolButton::clicked, this, &LogPane::CloseFind);

    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, &LogPane::OpenFind);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_findBar);
}

bool LogPane::IsFollowing() const {
    const QScrollBar* bar = m_edit->verticalScrollBar();
    return bar->value() >= bar->maximum();
}

void LogPane::AppendLine(const QString& line) {
    const bool waiting = m_pendingLines > 0;
    m_pending += line;
    m_pending += QLatin1Char('\n');
    ++m_pendingLines;
    if (waiting || m_aboutToShow || m_batches > 0) {
        return;  // goes in with the lines before it, or those of its batch
    }
    Schedule();
}

void LogPane::EndBatch() {
    if (m_batches > 0 && --m_batches == 0 && m_pendingLines > 0 && !m_frameTimer.isActive() &&
        !m_aboutToShow) {
        Schedule();
    }
}

void LogPane::Schedule() {
    // In the same event as the last change (the zero timer has not fired yet), or a frame or
    // more after it: into the pane now. Otherwise the frame's turn comes first.
    if (m_inSameEvent || !m_sinceChange.isValid() || m_sinceChange.elapsed() >= FRAME_MS) {
        Flush();
        // Until the event loop comes to the marker, the lines of this event follow at once too.
        if (!m_inSameEvent) {
            m_inSameEvent = true;
            QCoreApplication::postEvent(this, new QEvent(kSameEventEnded));
        }
        return;
    }
    m_frameTimer.start(int(std::max<qint64>(1, FRAME_MS - m_sinceChange.elapsed())),
                       Qt::PreciseTimer, this);
}

void LogPane::Flush() {
    m_frameTimer.stop();
    if (m_pendingLines == 0 || m_aboutToShow) {
        return;
    }
    m_aboutToShow = true;
    emit linesAboutToShow();
    m_aboutToShow = false;
    QString lines;
    lines.swap(m_pending);
    m_pendingLines = 0;
    Insert(lines);
    // The buffer is kept for the next frame's lines rather than grown again from nothing.
    lines.resize(0);
    m_pending.swap(lines);
}

void LogPane::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_frameTimer.timerId()) {
        Flush();
    } else {
        QWidget::timerEvent(event);
    }
}

bool LogPane::event(QEvent* event) {
    if (event->type() == kSameEventEnded) {
        m_inSameEvent = false;
        return true;
    }
    return QWidget::event(event);
}

void LogPane::Insert(const QString& lines) {
    QScrollBar* bar = m_edit->verticalScrollBar();
    const bool following = IsFollowing();
    const int firstShown = bar->value();

    // A cursor of its own: the pane's caret, selection and focus stay as the user left them
    // (a caret at the very end moves on with the text, as it should).
    QTextCursor end(m_edit->document());
    end.movePosition(QTextCursor::End);
    end.insertText(lines);
    const int linesAbove = m_edit->document()->blockCount();
    Trim();
    const int removedAbove = linesAbove - m_edit->document()->blockCount();

    if (following) {
        bar->setValue(bar->maximum());
        m_edit->horizontalScrollBar()->setValue(0);
    } else {
        // The scroll position counts lines; the dropped ones were above the user's place.
        bar->setValue(std::max(0, firstShown - removedAbove));
        if (m_jumpButton->isHidden()) {
            m_jumpButton->show();
            m_jumpButton->raise();
            PlaceJumpButton();
        }
    }
    m_sinceChange.start();
}

void LogPane::SetMaxLines(int lines) {
    m_maxLines = std::max(1, lines);
}

void LogPane::SetDroppedNotice(const QString& text) {
    if (text == m_droppedNotice) {
        return;
    }
    m_droppedNotice = text;
    if (m_noticeShown) {
        QTextCursor first(m_edit->document()->firstBlock());
        first.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        first.insertText(m_droppedNotice);
    }
}

void LogPane::Trim() {
    QTextDocument* document = m_edit->document();
    // The last block is the empty one after the last line break.
    const int noticeLines = m_noticeShown ? 1 : 0;
    const int lines = document->blockCount() - 1 - noticeLines;
    if (lines <= m_maxLines) {
        return;
    }
    const int excess = lines - m_maxLines;
    if (!m_noticeShown) {
        QTextCursor start(document);
        start.insertText(m_droppedNotice + QLatin1Char('\n'));
        m_noticeShown = true;
    }
    QTextCursor oldest(document->findBlockByNumber(1));
    oldest.setPosition(document->findBlockByNumber(1 + excess).position(), QTextCursor::KeepAnchor);
    oldest.removeSelectedText();
    m_dropped += excess;
}

void LogPane::JumpToEnd() {
    Flush();
    m_jumpButton->hide();
    QScrollBar* bar = m_edit->verticalScrollBar();
    bar->setValue(bar->maximum());
    m_edit->horizontalScrollBar()->setValue(0);
}

void LogPane::PlaceJumpButton() {
    const QSize size = m_jumpButton->sizeHint();
    const QRect area = m_edit->viewport()->geometry();
    m_jumpButton->setGeometry(area.right() - size.width() - 8, area.bottom() - size.height() - 4,
                              size.width(), size.height());
}

void LogPane::OpenFind() {
    if (m_findBar->isHidden()) {
        m_focusBeforeFind = QApplication::focusWidget();
        m_findBar->show();
    }
    m_findEdit->setFocus(Qt::ShortcutFocusReason);
    m_findEdit->selectAll();
}

void LogPane::CloseFind() {
    m_findBar->hide();
    m_edit->setExtraSelections({});
    if (m_focusBeforeFind != nullptr && m_focusBeforeFind != m_findEdit &&
        m_focusBeforeFind->isVisible()) {
        m_focusBeforeFind->setFocus(Qt::OtherFocusReason);
    } else {
        m_edit->setFocus(Qt::OtherFocusReason);
    }
    m_focusBeforeFind = nullptr;
}

bool LogPane::FindNext(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    Flush();
    QTextDocument* document = m_edit->document();
    QTextCursor match = document->find(text, m_edit->textCursor());
    if (match.isNull()) {
        match = document->find(text, 0);  // from the top again
    }
    if (match.isNull()) {
        m_edit->setExtraSelections({});
        return false;
    }
    m_edit->setTextCursor(match);
    m_edit->ensureCursorVisible();
    QTextEdit::ExtraSelection highlight;
    highlight.cursor = match;
    highlight.format.setBackground(QColor(255, 230, 80));
    highlight.format.setForeground(Qt::black);
    m_edit->setExtraSelections({highlight});
    return true;
}

bool LogPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_edit && event->type() == QEvent::Resize && !m_jumpButton->isHidden()) {
        PlaceJumpButton();
    }
    if (watched == m_findEdit && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        CloseFind();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CKorvanDlg::AppendLog(const QString& text) {
    // The reader's events that came before this line are logged before it. A line one of them
    // logs is stamped when it came, which may be up to a frame before it is logged.
    const auto now = TakeSerialEvents();
    // Queued before the pane takes the line, which may show it at once: the file is written
    // before a line shows (WriteWaitingLogFileLines), a batch at a time.
    if (m_logFile != nullptr) {
        m_waitingFileLines.push_back({now, text.toStdString()});
    }
    // The pane's line break is a new paragraph; a carriage return would start a second one.
    m_logPane->AppendLine(PaneStamp(now) + text);
    m_caretBlinkPause->Wake();
}

QString CKorvanDlg::PaneStamp(std::chrono::system_clock::time_point t) {
    // The file's stamp cut to the second, so that pane and file agree; the system's local
    // time without Qt's, which looks at the time zone file again for every line. Made once a
    // second: a stream's lines share it.
    const auto second = std::chrono::floor<std::chrono::seconds>(t);
    if (second != m_paneStampSecond) {
        const std::string stamp = LocalTimeStamp(t);
        m_paneStamp = stamp.size() >= 19
                          ? QString::fromLatin1(stamp.data() + 11, 8) + QStringLiteral("  ")
                          : QString();
        m_paneStampSecond = second;
    }
    return m_paneStamp;
}

void CKorvanDlg::WriteWaitingLogFileLines() {
    if (m_logFile == nullptr) {
        m_waitingFileLines.clear();
        return;
    }
    std::span<const LogRecord> left(m_waitingFileLines);
    while (!left.empty()) {
        const std::size_t taken = m_logFile->WriteLines(left);
        left = left.subspan(taken);
        const auto when = left.empty() ? m_waitingFileLines.back().t : left.front().t;
        // Said in the pane only: once when the file fails, once when it takes lines again.
        switch (m_logFile->LastEvent()) {
            case LogFileEvent::Failed:
                m_logPane->AppendLine(
                    PaneStamp(when) +
                    tr("日志文件写入失败：%1").arg(QString::fromStdString(m_logFile->LastError())));
                break;
            case LogFileEvent::Recovered:
                m_logPane->AppendLine(PaneStamp(when) +
                                      tr("日志文件恢复写入：%1 行日志未能写入文件")
                                          .arg(static_cast<qulonglong>(m_logFile->LostLines())));
                break;
            case LogFileEvent::None:
                break;
        }
    }
    m_waitingFileLines.clear();
    if (m_logFile->CurrentPath() != m_noticedLogPath && !m_logFile->CurrentPath().empty()) {
        UpdateDroppedNotice();  // the file of a new day or part
    }
}

QString CKorvanDlg::DefaultLogFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

QString CKorvanDlg::LogFolder() const {
    return m_logFolder.isEmpty() ? DefaultLogFolder() : m_logFolder;
}

QString CKorvanDlg::LogFilePath() const {
    return m_logFile != nullptr ? QString::fromStdString(m_logFile->CurrentPath()) : QString();
}

void CKorvanDlg::SetLogToFile(bool on) {
    if (on == (m_logFile != nullptr)) {
        return;
    }
    if (on) {
        const QString folder = LogFolder();
        m_logFile = std::make_unique<LogFileWriter>(folder.toStdString());
        AppendLog(tr("日志记录到文件夹 %1").arg(QDir::toNativeSeparators(folder)));
    } else {
        AppendLog(tr("日志不再记录到文件"));
        WriteWaitingLogFileLines();
        m_logFile.reset();
    }
    if (m_settings != nullptr) {
        m_settings->SetLogToFile(on);
        (void)m_settings->Sync();
    }
    UpdateDroppedNotice();
}

void CKorvanDlg::SetLogFolder(const QString& folder) {
    m_logFolder = folder;
    if (m_settings != nullptr) {
        m_settings->SetLogFolder(folder);
        (void)m_settings->Sync();
    }
    if (m_logFile != nullptr) {
        // The next line starts a file in the new folder; the lines before it stay in the old.
        WriteWaitingLogFileLines();
        m_logFile.reset();
        SetLogToFile(true);
    }
    UpdateDroppedNotice();
}

void CKorvanDlg::SetMaxLogLines(int lines) {
    m_logPane->SetMaxLines(lines);
    UpdateDroppedNotice();
}

void CKorvanDlg::UpdateDroppedNotice() {
    const int kept = m_logPane->MaxLines();
    m_noticedLogPath = m_logFile != nullptr ? m_logFile->CurrentPath() : std::string();
    if (m_logFile != nullptr) {
        const QString where = m_logFile->CurrentPath().empty()
                                  ? LogFolder()
                                  : QString::fromStdString(m_logFile->CurrentPath());
        m_logPane->SetDroppedNotice(
            tr("（窗口只保留最近 %1 行日志，更早的已删去；完整的日志在 %2）")
                .arg(kept)
                .arg(QDir::toNativeSeparators(where)));
    } else {
        m_logPane->SetDroppedNotice(
            tr("（窗口只保留最近 %1 行日志，更早的已删去；要保留完整的日志，请在日志的右键菜单中"
               "选择“记录日志到文件”）")
                .arg(kept));
    }
}

void CKorvanDlg::OnChooseLogFolder() {
    const QString folder = QFileDialog::getExistingDirectory(this, tr("日志文件夹"), LogFolder());
    if (!folder.isEmpty()) {
        SetLogFolder(folder);
    }
}

void CKorvanDlg::OnOpenLogFolder() {
    const QString folder = LogFolder();
    (void)QDir().mkpath(folder);
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
        AppendLog(tr("无法打开日志文件夹 %1").arg(QDir::toNativeSeparators(folder)));
    }
}

void CKorvanDlg::ShowLogMenu(const QPoint& position) {
    const std::unique_ptr<QMenu> menu(m_logEdit->createStandardContextMenu());
    menu->addSeparator();
    QAction* save = menu->addAction(tr("保存日志…"), this, &CKorvanDlg::OnSaveLog);
    save->setObjectName(QStringLiteral("saveLogAction"));
    QAction* find = menu->addAction(tr("查找…"), m_logPane, &LogPane::OpenFind);
    find->setShortcut(QKeySequence::Find);
    find->setObjectName(QStringLiteral("findLogAction"));
    menu->addSeparator();
    QAction* toFile = menu->addAction(tr("记录日志到文件"));
    toFile->setObjectName(QStringLiteral("logToFileAction"));
    toFile->setCheckable(true);
    toFile->setChecked(m_logFile != nullptr);
    connect(toFile, &QAction::toggled, this, &CKorvanDlg::SetLogToFile);
    menu->addAction(tr("日志文件夹…"), this, &CKorvanDlg::OnChooseLogFolder)
        ->setObjectName(QStringLiteral("chooseLogFolderAction"));
    menu->addAction(tr("打开日志文件夹"), this, &CKorvanDlg::OnOpenLogFolder)
        ->setObjectName(QStringLiteral("openLogFolderAction"));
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
    m_logPane->Flush();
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
