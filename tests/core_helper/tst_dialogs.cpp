/*
 * Drives the modal message boxes and file dialogs of QtHelper without a user. Each test arms the
 * watcher with a callback and then makes the blocking QtHelper call; while the dialog is open, the
 * callback copies its properties into a BoxSeen or DialogSeen and clicks, accepts or closes it.
 * The checks run after the call has returned, on the copied values and the result. For opening
 * files, a URL handler takes the place of the desktop and records what would have been opened. All
 * tests share one temporary folder.
 */
#include "core_helper/qthelper.h"
#include "tests/support/modalwatcher.h"

#include <functional>

#include <QtTest>

// Copy of a message box's properties, taken while the box is open so that the checks can run after
// the blocking call has returned.
struct BoxSeen
{
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Texts of the Yes and No buttons, where present and in that order, followed by the total
    // number of buttons as text. An unexpected extra button therefore changes the last entry.
    QStringList buttons;
    // This and hasParent start at the values the messageBox test rejects, so a box that was not
    // inspected cannot pass.
    bool fixedSizeHint = false;
    bool hasParent = true;
};

// The same kind of copy for a file dialog. The test reads it after the dialog has been rejected.
struct DialogSeen
{
    QString title;
    // Holds the label texts in the order accept, reject, look in, file name, file type; the
    // expected list in fileDialogs() follows it.
    QStringList labels;
    QSize minimumSize;
    QSize maximumSize;
    QString directory;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    bool nativeDialog = true;
    bool dirsOnly = false;
    bool readOnly = false;
    Qt::WindowModality modality = Qt::NonModal;
    bool staysOnTop = false;
};

// Receives the URLs that QDesktopServices would otherwise pass to the desktop. The handler is
// called by its name, so open() has to stay a slot with a single QUrl parameter.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls << url; }
};

class TestDialogs : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so files made by one data row are still there for the
    // next. The folder is removed with the object.
    QTemporaryDir dir;
    // Has to be armed before the call that opens a dialog, because that call does not return until
    // the dialog is closed.
    ModalWatcher watcher;

    static BoxSeen inspectBox(QWidget *widget)
    {
        BoxSeen seen;
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box) {
            // Any other widget leaves the defaults in place, and the checks on the copied values
            // then fail without a null pointer being used.
            return seen;
        }
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        for (const QMessageBox::StandardButton button : {QMessageBox::Yes, QMessageBox::No}) {
            if (QAbstractButton *b = box->button(button)) {
                seen.buttons << b->text();
            }
        }
        seen.buttons << QString::number(box->buttons().size());
        // Qt::Dialog consists of more than one bit, and testFlag() is true only if all of them are
        // set, so a plain window does not count as a dialog here.
        seen.fixedSizeHint = box->windowFlags().testFlag(Qt::MSWindowsFixedSizeDialogHint)
            && box->windowFlags().testFlag(Qt::Dialog);
        seen.hasParent = box->parentWidget() != nullptr;
        return seen;
    }

    // The pointer must not be null; the caller casts and tests it first.
    static DialogSeen inspectDialog(QFileDialog *dialog)
    {
        DialogSeen seen;
        seen.title = dialog->windowTitle();
        for (const QFileDialog::DialogLabel label :
             {QFileDialog::Accept, QFileDialog::Reject, QFileDialog::LookIn, QFileDialog::FileName,
              QFileDialog::FileType}) {
            seen.labels << dialog->labelText(label);
        }
        seen.minimumSize = dialog->minimumSize();
        seen.maximumSize = dialog->maximumSize();
        seen.directory = dialog->directory().absolutePath();
        seen.fileMode = dialog->fileMode();
        // The Qt option is a negative one, hence the inversion: nativeDialog is true when
        // DontUseNativeDialog is off.
        seen.nativeDialog = !dialog->testOption(QFileDialog::DontUseNativeDialog);
        seen.dirsOnly = dialog->testOption(QFileDialog::ShowDirsOnly);
        seen.readOnly = dialog->testOption(QFileDialog::ReadOnly);
        seen.modality = dialog->windowModality();
        seen.staysOnTop = dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        return seen;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The dot in this folder name is needed by the typedNameGetsFilterExtension row that saves
        // into it. The folder "chosen" is the one picked in existingDirectoryCanBeChosen.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("old.data")));
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chosen")));
    }

    void messageBox_data()
    {
        QTest::addColumn<int>("type");
        // Button to click from the callback; NoButton stands for closing the window without an
        // answer.
        QTest::addColumn<int>("press");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<int>("result");

        // The last entry is the button count that inspectBox() appends. The single button of the
        // information and error boxes is a relabelled Yes button, which is why those rows press
        // Yes although the expected result is 0.
        const QStringList ok = {QStringLiteral("确 定"), QStringLiteral("1")};
        const QStringList okCancel
            = {QStringLiteral("确 定"), QStringLiteral("取 消"), QStringLiteral("2")};
        QTest::newRow("information")
            << 0 << int(QMessageBox::Yes) << "提示" << int(QMessageBox::Information) << ok << 0;
        QTest::newRow("error") << 1 << int(QMessageBox::Yes) << "错误" << int(QMessageBox::Critical)
                               << ok << 0;
        QTest::newRow("question answered yes")
            << 2 << int(QMessageBox::Yes) << "询问" << int(QMessageBox::Question) << okCancel
            << int(QMessageBox::Yes);
        QTest::newRow("question answered no")
            << 2 << int(QMessageBox::No) << "询问" << int(QMessageBox::Question) << okCancel
            << int(QMessageBox::No);
        // Closing the window has to be reported as No, not as NoButton, so callers have two
        // answers to handle for a question.
        QTest::newRow("question closed counts as no")
            << 2 << int(QMessageBox::NoButton) << "询问" << int(QMessageBox::Question) << okCancel
            << int(QMessageBox::No);
    }

    void messageBox()
    {
        QFETCH(int, type);
        QFETCH(int, press);
        QFETCH(QString, title);
        QFETCH(int, icon);
        QFETCH(QStringList, buttons);
        QFETCH(int, result);

        BoxSeen seen;
        // Runs while showMessageBox() is still blocking, so the locals captured by reference are
        // alive. The box is inspected before the click, since the click ends it.
        watcher.arm([&](QWidget *widget) {
            seen = inspectBox(widget);
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (box && press != QMessageBox::NoButton) {
                box->button(QMessageBox::StandardButton(press))->click();
            } else {
                widget->close();
            }
        });
        QCOMPARE(QtHelper::showMessageBox(QStringLiteral("端口已打开"), type), result);

        QVERIFY(watcher.seen());
        QVERIFY(!watcher.stuck());
        QCOMPARE(seen.title, title);
        QCOMPARE(seen.text, QStringLiteral("端口已打开"));
        QCOMPARE(int(seen.icon), icon);
        QCOMPARE(seen.buttons, buttons);
        QVERIFY(seen.fixedSizeHint);
        QVERIFY(!seen.hasParent);
    }

    void messageBoxOfUnknownTypeShowsNothing()
    {
        // No box is expected for type 3. The callback is there so that a box opened by mistake is
        // closed and does not block the run.
        watcher.arm([](QWidget *widget) { widget->close(); });
        QCOMPARE(QtHelper::showMessageBox(QStringLiteral("x"), 3), 0);
        QVERIFY(!watcher.seen());
    }

    void fileDialogs_data()
    {
        // 0 calls getOpenFileName, 1 getSaveFileName and 2 getExistingDirectory.
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("native");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("acceptText");

        QTest::newRow("open") << 0 << false << "打开文件"
                              << "选择(&S)";
        QTest::newRow("save") << 1 << false << "保存文件"
                              << "保存(&S)";
        QTest::newRow("directory") << 2 << false << "选择目录"
                                   << "选择(&S)";
        QTest::newRow("open, system dialog asked for") << 0 << true << "打开文件"
                                                       << "选择(&S)";
    }

    // Every dialog is cancelled here: a cancelled dialog gives an empty string.
    void fileDialogs()
    {
        QFETCH(int, kind);
        QFETCH(bool, native);
        QFETCH(QString, title);
        QFETCH(QString, acceptText);

        DialogSeen seen;
        watcher.arm([&](QWidget *widget) {
            if (auto *dialog = qobject_cast<QFileDialog *>(widget)) {
                seen = inspectDialog(dialog);
                dialog->reject();
            } else {
                // A widget of another type is closed as well, otherwise the call under test would
                // not return.
                widget->close();
            }
        });

        // Starts as a non-empty text, so the check for an empty result proves that the call really
        // assigned it.
        QString result = QStringLiteral("not run");
        if (kind == 0) {
            result = QtHelper::getOpenFileName(QStringLiteral("Text (*.txt)"), dir.path(),
                                               QString(), native, 900, 600);
        } else if (kind == 1) {
            result = QtHelper::getSaveFileName(QStringLiteral("Text (*.txt)"), dir.path(),
                                               QString(), native, 900, 600);
        } else {
            result = QtHelper::getExistingDirectory(dir.path(), native, 900, 600);
        }

        QCOMPARE(result, QString());
        QVERIFY(watcher.seen());
        QVERIFY(!watcher.stuck());
        QCOMPARE(seen.title, title);
        QCOMPARE(seen.labels,
                 QStringList({acceptText, QStringLiteral("取消(&C)"), QStringLiteral("查看"),
                              QStringLiteral("名称"), QStringLiteral("类型")}));
        QCOMPARE(seen.minimumSize, QSize(900, 600));
        QCOMPARE(seen.maximumSize, QSize(900, 600));
        QCOMPARE(seen.directory, dir.path());
        QCOMPARE(seen.nativeDialog, native);
        // The save dialog differs from the other two: it is modal to its window and stays on top,
        // while they block the whole application.
        QCOMPARE(seen.modality, kind == 1 ? Qt::WindowModal : Qt::ApplicationModal);
        QCOMPARE(seen.staysOnTop, kind == 1);
        QCOMPARE(seen.fileMode, kind == 2 ? QFileDialog::Directory : QFileDialog::AnyFile);
        QCOMPARE(seen.dirsOnly, kind == 2);
        QCOMPARE(seen.readOnly, kind == 2);
    }

    void dialogWithoutSizeStaysResizable()
    {
        QFileDialog dialog;
        // A width of 0 switches the fixed size off even though a height of 600 is given. With a
        // fixed size, minimum and maximum would be equal, as in fileDialogs(). The dialog is not
        // run here, so no watcher is needed.
        QtHelper::initDialog(&dialog, QStringLiteral("t"), QStringLiteral("a"), QString(), false, 0,
                             600);
        QVERIFY(dialog.minimumSize() != dialog.maximumSize());
    }

    void typedNameGetsFilterExtension_data()
    {
        // The rows pin one rule: the extension comes from the first pattern inside the filter's
        // parentheses and is added only if the path has no dot yet. "Text (*.txt *.log)" turns
        // "report" into "report.txt", while "*.*" and "Makefile" yield no extension to add.
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("result");

        QTest::newRow("first extension of the filter added") << "Text (*.txt *.log)"
                                                             << "report"
                                                             << "report.txt";
        QTest::newRow("all files filter adds nothing") << "All (*.*)"
                                                       << "report"
                                                       << "report";
        QTest::newRow("name with a dot kept") << "Text (*.txt *.log)"
                                              << "report.old"
                                              << "report.old";
        QTest::newRow("dot in a folder name counts too") << "Text (*.txt *.log)"
                                                         << "old.data/report"
                                                         << "old.data/report";
        QTest::newRow("patterns without parentheses add nothing") << "*.csv"
                                                                  << "report"
                                                                  << "report";
        QTest::newRow("description without parentheses adds nothing") << "Bare *.csv"
                                                                      << "report"
                                                                      << "report";
        QTest::newRow("first pattern without extension adds nothing") << "Build (Makefile *.mk)"
                                                                      << "report"
                                                                      << "report";
        QTest::newRow("no filter adds nothing") << ""
                                                << "report"
                                                << "report";
    }

    void typedNameGetsFilterExtension()
    {
        QFETCH(QString, filter);
        QFETCH(QString, typed);
        QFETCH(QString, result);

        // The extension rule looks for a dot anywhere in the path, so a dot
        // in the temporary folder's path keeps the extension from being added.
        if (result != typed && dir.path().contains(QLatin1Char('.'))) {
            // Only a row that expects an added extension is skipped. The others expect the typed
            // name unchanged, which a dot in the folder path cannot upset.
            QSKIP("the temporary folder's path holds a dot");
        }

        watcher.arm([&](QWidget *widget) {
            if (auto *dialog = qobject_cast<QFileDialog *>(widget)) {
                dialog->selectFile(dir.filePath(typed));
                // QFileDialog::accept() is protected, but the same virtual function is public in
                // QDialog. Calling it through the base class still runs the file dialog's own
                // version, with its checks of the chosen name.
                static_cast<QDialog *>(dialog)->accept();
            } else {
                widget->close();
            }
        });
        QCOMPARE(QtHelper::getSaveFileName(filter, dir.path(), QString(), false, 900, 600),
                 dir.filePath(result));
        QVERIFY(!watcher.stuck());
    }

    void existingDirectoryCanBeChosen()
    {
        watcher.arm([&](QWidget *widget) {
            if (auto *dialog = qobject_cast<QFileDialog *>(widget)) {
                // The folder was made in initTestCase(). The accept() call goes through QDialog
                // for the same reason as in the save test.
                dialog->selectFile(dir.filePath(QStringLiteral("chosen")));
                static_cast<QDialog *>(dialog)->accept();
            } else {
                widget->close();
            }
        });
        QCOMPARE(QtHelper::getExistingDirectory(dir.path(), false, 900, 600),
                 dir.filePath(QStringLiteral("chosen")));
        QVERIFY(!watcher.stuck());
    }

    void openFile_data()
    {
        QTest::addColumn<QString>("name");
        // Tells whether the file is made beforehand, and with it whether a question is expected at
        // all.
        QTest::addColumn<bool>("create");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("opened");

        QTest::newRow("plain name, yes") << "plain.csv" << true << int(QMessageBox::Yes) << true;
        QTest::newRow("blank in the name")
            << "with blank.csv" << true << int(QMessageBox::Yes) << true;
        // This and the next two names hold characters with a meaning in URLs. Read as URL text,
        // "data#2.csv" would lose "2.csv" as a fragment, "what?.csv" would lose ".csv" as a query,
        // and "100%25 done.csv" would decode to "100% done.csv". The path has to be converted as a
        // local file name.
        QTest::newRow("hash in the name") << "data#2.csv" << true << int(QMessageBox::Yes) << true;
        QTest::newRow("question mark in the name")
            << "what?.csv" << true << int(QMessageBox::Yes) << true;
        QTest::newRow("percent sign in the name")
            << "100%25 done.csv" << true << int(QMessageBox::Yes) << true;
        QTest::newRow("answered no") << "plain.csv" << true << int(QMessageBox::No) << false;
        QTest::newRow("missing file asks nothing") << "none.csv" << false << 0 << false;
    }

    void openFile()
    {
        QFETCH(QString, name);
        QFETCH(bool, create);
        QFETCH(int, answer);
        QFETCH(bool, opened);

        const QString path = dir.filePath(name);
        // The file stays empty. It is closed when the block ends, before openFile() looks at it.
        if (create) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }

        UrlRecorder recorder;
        // From here on, file URLs opened through QDesktopServices go to the recorder, so no real
        // program is started.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
        BoxSeen seen;
        watcher.arm([&](QWidget *widget) {
            seen = inspectBox(widget);
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (box && box->button(QMessageBox::StandardButton(answer))) {
                box->button(QMessageBox::StandardButton(answer))->click();
            } else {
                // Covers a box that lacks the wanted button; closing it lets openFile() return.
                widget->close();
            }
        });
        QtHelper::openFile(path, QStringLiteral("导出数据"));
        // Comes before the checks because a failing QCOMPARE leaves the function at once and would
        // skip this line.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

        QVERIFY(!watcher.stuck());
        // The question appears exactly when the file exists.
        QCOMPARE(watcher.seen(), create);
        if (create) {
            QCOMPARE(seen.title, QStringLiteral("询问"));
            QCOMPARE(seen.text, QStringLiteral("导出数据成功, 确定现在就打开吗?"));
        }
        if (opened) {
            QCOMPARE(recorder.urls.size(), 1);
            QVERIFY(recorder.urls.first().isLocalFile());
            // Converting the URL back must give the very same path, which shows that blanks, #, ?
            // and % survived.
            QCOMPARE(recorder.urls.first().toLocalFile(), path);
        } else {
            QCOMPARE(recorder.urls, QList<QUrl>());
        }
    }
};

QTEST_MAIN(TestDialogs)

#include "tst_dialogs.moc"
