/*
 * Writes one timestamped, coloured line per message into a text edit and returns that line to the
 * caller. The position of the type in msgTypes picks its label and colour from the two other
 * lists, so the three must keep the same order. The line counter belongs to the caller, who has to
 * pass the same one with the same text edit each time.
 */
#include "qthelper.h"

QList<int> QtHelper::msgTypes = {0, 1, 2, 3, 4};
QStringList QtHelper::msgKeys
    = {QStringLiteral("发送"), QStringLiteral("接收"), QStringLiteral("解析"),
       QStringLiteral("错误"), QStringLiteral("提示")};
QList<QColor> QtHelper::msgColors = {QColor("#3BA372"), QColor("#EE6668"), QColor("#9861B4"),
                                     QColor("#FA8359"), QColor("#22A3A9")};
bool QtHelper::replaceCRLF = true;

// Returns an empty string when nothing was written. clear wins over pause, and a paused log keeps
// its text and counter.
QString QtHelper::appendMsg(QTextEdit *textEdit, int type, const QString &data, int maxCount,
                            int &currentCount, bool clear, bool pause)
{
    if (clear) {
        textEdit->clear();
        currentCount = 0;
        return QString();
    }
    if (pause) {
        return QString();
    }

    // Start over rather than let a long traffic log grow without end.
    if (currentCount >= maxCount) {
        // The limit is tested before the insert: with maxCount 100, message 101 empties the log
        // and becomes its first line.
        textEdit->clear();
        currentCount = 0;
    }

    QString label;
    const int index = msgTypes.indexOf(type);
    if (index >= 0) {
        label = msgKeys.value(index);
        textEdit->setTextColor(msgColors.value(index));
    }

    QString text = data;
    if (replaceCRLF) {
        text.remove(QLatin1Char('\r'));
        text.remove(QLatin1Char('\n'));
    }

    const QString time = QTime::currentTime().toString(QStringLiteral("HH:mm:ss zzz"));
    const QString line = QStringLiteral("时间[%1] %2: %3").arg(time, label, text);
    // QTextEdit::append would guess rich text and read markup in the message
    // (a received "<b>" or "&lt;") as formatting; the log shows it as it came.
    QScrollBar *bar = textEdit->verticalScrollBar();
    // Read before the insert raises the maximum, so a reader who has scrolled up is left there.
    const bool atBottom = bar->value() >= bar->maximum();
    QTextCursor cursor(textEdit->document());
    cursor.movePosition(QTextCursor::End);
    const QTextCharFormat format = textEdit->currentCharFormat();
    if (textEdit->document()->isEmpty()) {
        cursor.setBlockCharFormat(format);
    } else {
        cursor.insertBlock(textEdit->textCursor().blockFormat(), format);
    }
    cursor.insertText(line, format);
    if (atBottom) {
        bar->setValue(bar->maximum());
    }
    currentCount++;
    return line;
}
