/*
 * Checks the log line that QtHelper::appendMsg writes into a QTextEdit: its label, time stamp and
 * colour, and how it treats markup, line breaks, a full view and a pause. The view and the line
 * counter are members shared by all tests; appendMsg changes both, and init resets them through
 * appendMsg itself. Most tests compare the returned line with the text that the view really shows.
 */
#include "core_helper/qthelper.h"

#include <QtTest>

class TestMsgLog : public QObject
{
    Q_OBJECT

private:
    QTextEdit view;
    // Passed to appendMsg, which updates it in place. It has to stay in step with the number of
    // lines in the view.
    int count = 0;

    QStringList lines() const
    {
        return view.toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Colour of the text in the view's last paragraph.
    QColor lastLineColor() const
    {
        QTextCursor cursor(view.document());
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::StartOfBlock);
        // charFormat describes the character before the cursor, so the cursor steps past the first
        // character of the paragraph.
        cursor.movePosition(QTextCursor::NextCharacter);
        return cursor.charFormat().foreground().color();
    }

    // A type's position in msgTypes is the index of its label in msgKeys, so both lists must keep
    // the same order.
    static QString msgLabel(int type)
    {
        return QtHelper::msgKeys.value(QtHelper::msgTypes.indexOf(type));
    }

    // Both values are filled in by one arg call, so a "%1" inside the text is not taken for a
    // placeholder. Escaping makes characters such as '<' or '.' match literally.
    static QRegularExpression linePattern(const QString &label, const QString &text)
    {
        return QRegularExpression(QStringLiteral("^时间\\[\\d\\d:\\d\\d:\\d\\d \\d{3}\\] %1: %2$")
                                      .arg(label, QRegularExpression::escape(text)));
    }

private slots:
    // QtTest runs this before each test and each data row. The call with the clear flag set must
    // empty the view, bring the counter back to 0 and add no line.
    void init()
    {
        QtHelper::appendMsg(&view, 0, QString(), 100, count, true);
        QCOMPARE(count, 0);
        QVERIFY(view.toPlainText().isEmpty());
    }

    void lineOfEachType_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("color");

        QTest::newRow("sent") << 0 << "发送"
                              << "#3BA372";
        QTest::newRow("received") << 1 << "接收"
                                  << "#EE6668";
        QTest::newRow("parsed") << 2 << "解析"
                                << "#9861B4";
        QTest::newRow("error") << 3 << "错误"
                               << "#FA8359";
        QTest::newRow("notice") << 4 << "提示"
                                << "#22A3A9";
    }

    void lineOfEachType()
    {
        QFETCH(int, type);
        QFETCH(QString, label);
        QFETCH(QString, color);

        // The "%1" in the text must come out unchanged, which would fail if the message were used
        // as a format string.
        const QString line
            = QtHelper::appendMsg(&view, type, QStringLiteral("FE EF 33 %1"), 100, count);
        QVERIFY2(linePattern(label, QStringLiteral("FE EF 33 %1")).match(line).hasMatch(),
                 qPrintable(line));
        QCOMPARE(lines(), QStringList{line});
        QCOMPARE(lastLineColor(), QColor(color));
        QCOMPARE(count, 1);
    }

    void markupShownAsTyped_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("color");

        QTest::newRow("bold tags") << 1 << "value <b>5</b>"
                                   << "#EE6668";
        QTest::newRow("entity") << 2 << "x &lt; y"
                                << "#9861B4";
        QTest::newRow("paragraph tags") << 4 << "<p>a</p>b"
                                        << "#22A3A9";
    }

    void markupShownAsTyped()
    {
        QFETCH(int, type);
        QFETCH(QString, text);
        QFETCH(QString, color);

        // A line of another type comes first, so a colour carried over from it would show up in
        // the checks below.
        const QString first = QtHelper::appendMsg(&view, 3, QStringLiteral("before"), 100, count);
        const QString line = QtHelper::appendMsg(&view, type, text, 100, count);
        QVERIFY2(linePattern(msgLabel(type), text).match(line).hasMatch(), qPrintable(line));
        QCOMPARE(view.toPlainText(), first + QLatin1Char('\n') + line);
        // If "<p>a</p>b" were read as HTML, it would add a paragraph and the count would exceed 2.
        QCOMPARE(view.document()->blockCount(), 2);

        // Every character of the new paragraph, not only its first, in the type's colour.
        const QTextBlock block = view.document()->lastBlock();
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            QCOMPARE(format.foreground().color(), QColor(color));
            // Tags taken as markup would turn the 5 of "<b>5</b>" bold.
            QCOMPARE(format.fontWeight(), int(QFont::Normal));
        }
        QCOMPARE(block.charFormat().foreground().color(), QColor(color));
    }

    // With a limit of 3, the third line still fits and the counter reads 3. The fourth call
    // empties the view first, so its line stands alone and the counter restarts at 1.
    void fullViewStartsOver()
    {
        for (int i = 1; i <= 3; ++i) {
            QtHelper::appendMsg(&view, 0, QString::number(i), 3, count);
        }
        QCOMPARE(lines().size(), 3);
        QCOMPARE(count, 3);

        const QString fourth = QtHelper::appendMsg(&view, 1, QStringLiteral("4"), 3, count);
        QCOMPARE(lines(), QStringList{fourth});
        QCOMPARE(count, 1);
    }

    void pauseAddsNothing()
    {
        QtHelper::appendMsg(&view, 0, QStringLiteral("a"), 100, count);
        const QString before = view.toPlainText();

        // The last argument is the pause flag. A paused call returns an empty string and leaves
        // both view and counter untouched.
        QCOMPARE(QtHelper::appendMsg(&view, 0, QStringLiteral("b"), 100, count, false, true),
                 QString());
        QCOMPARE(view.toPlainText(), before);
        QCOMPARE(count, 1);
    }

    // The limit of 1 is already reached after "a". If the paused call cleared the view without
    // adding its line, no lines would be left.
    void pauseDoesNotStartOver()
    {
        QtHelper::appendMsg(&view, 0, QStringLiteral("a"), 1, count);
        QtHelper::appendMsg(&view, 0, QStringLiteral("b"), 1, count, false, true);
        QCOMPARE(lines().size(), 1);
        QCOMPARE(count, 1);
    }

    // Line breaks are removed without a space in their place, so one message stays one paragraph
    // and the counter matches the lines shown.
    void lineBreaksRunTogether()
    {
        const QString line
            = QtHelper::appendMsg(&view, 2, QStringLiteral("电压\r\n3.70V\n"), 100, count);
        QVERIFY2(
            linePattern(QStringLiteral("解析"), QStringLiteral("电压3.70V")).match(line).hasMatch(),
            qPrintable(line));
        QCOMPARE(lines(), QStringList{line});
    }

    // Type 7 has no label, so nothing stands between the time and the colon. The line is still
    // added and counted, in the colour left by the type 3 line before it.
    void unknownTypeKeepsPreviousColour()
    {
        QtHelper::appendMsg(&view, 3, QStringLiteral("timeout"), 100, count);
        const QString line = QtHelper::appendMsg(&view, 7, QStringLiteral("raw"), 100, count);

        QVERIFY2(linePattern(QString(), QStringLiteral("raw")).match(line).hasMatch(),
                 qPrintable(line));
        QCOMPARE(lastLineColor(), QColor("#FA8359"));
        QCOMPARE(count, 2);
    }
};

QTEST_MAIN(TestMsgLog)

#include "tst_msglog.moc"
