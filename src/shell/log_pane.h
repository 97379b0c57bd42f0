#pragma once

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class QLineEdit;
class QPlainTextEdit;
class QToolButton;

// The log under the grid: a text pane that lines are added to at the end without ever taking
// the keyboard focus, so that typing elsewhere goes on while a unit streams its trace. It
// follows the end while the user is at the bottom; scrolled up, it keeps their place and shows
// a "new lines below" button. It holds the last MaxLines lines, and once it has dropped older
// ones its first line says so. Ctrl+F opens a find bar over its bottom edge.
// Lines that come in separate events less than a frame after the pane last changed wait for
// that frame and go in together, so that a stream of trace lines is laid out, scrolled and
// drawn once a frame rather than once a line; lines added in one event go in at once.
// Children by object name: "logEdit" (the text), "newLinesButton", "logFindBar",
// "logFindEdit".
class LogPane : public QWidget {
    Q_OBJECT
public:
    // At 500 lines a second this is the last 40 s; a day's log belongs in the log file.
    static constexpr int DEFAULT_MAX_LINES = 20000;
    // A stream of lines changes the pane at most this often (25 times a second).
    static constexpr int FRAME_MS = 40;

    explicit LogPane(QWidget* parent = nullptr);

    [[nodiscard]] QPlainTextEdit* Edit() const { return m_edit; }

    // Adds one line (without its line break) at the end of the pane, at once or with the
    // next frame (see above).
    void AppendLine(const QString& line);
    // Puts the lines waiting for the next frame into the pane now (before reading its text).
    void Flush();
    // Lines added from BeginBatch to EndBatch go in together, by the rule above as one line
    // would: the lines of one delivery of queued events.
    void BeginBatch() { ++m_batches; }
    void EndBatch();

signals:
    // The waiting lines are about to go in: whatever must hold them before they show (the log
    // file) takes them now. Lines added meanwhile go in with them.
    void linesAboutToShow();

public:
    [[nodiscard]] int MaxLines() const { return m_maxLines; }
    // Takes effect with the next line.
    void SetMaxLines(int lines);
    // The first line once older lines have been dropped; shown at once when some were.
    void SetDroppedNotice(const QString& text);
    [[nodiscard]] qint64 DroppedLines() const { return m_dropped; }

    // Whether new lines scroll into view (the user is at the bottom).
    [[nodiscard]] bool IsFollowing() const;
    // Scrolls to the newest line and follows the end again.
    void JumpToEnd();

    // Shows the find bar and puts the keys in it.
    void OpenFind();
    // Selects the next match of text after the current one, from the top again after the last;
    // false when the pane holds none.
    bool FindNext(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // The waiting lines go in now or with the frame, by the rule above.
    void Schedule();
    void Insert(const QString& lines);
    void PlaceJumpButton();
    void CloseFind();
    void Trim();

    QPlainTextEdit* m_edit = nullptr;
    QToolButton* m_jumpButton = nullptr;
    QWidget* m_findBar = nullptr;
    QLineEdit* m_findEdit = nullptr;
    QWidget* m_focusBeforeFind = nullptr;
    int m_maxLines = DEFAULT_MAX_LINES;
    QString m_droppedNotice;
    bool m_noticeShown = false;
    qint64 m_dropped = 0;

    // The lines waiting for the frame, each ended by its line break.
    QString m_pending;
    int m_pendingLines = 0;
    // While linesAboutToShow is out: lines added join the ones about to go in.
    bool m_aboutToShow = false;
    // Batches open (BeginBatch without its EndBatch).
    int m_batches = 0;
    QBasicTimer m_frameTimer;
    // Since the pane last changed; and whether a line went in at once in the event under way.
    QElapsedTimer m_sinceChange;
    bool m_inSameEvent = false;
};
