/*
 * Checks the helpers that run programs, change folders, wait, look up addresses, install
 * translations and guard against a second instance. Command tests write a stub script, call the
 * helper, then compare its result and often the log of how the stub was called. The stub folder,
 * the work folder, PATH and the current folder are shared by the slots, so cleanup() removes the
 * stubs and restores the current folder after each row. Tests that need a process or network of
 * their own start the separate program named by the UTILPROBE macro and read what it prints.
 */
#include "core_helper/qthelper.h"

#include <QtTest>

// The Windows tools are played by shell scripts put first on PATH; each one logs how it
// was run into the stub folder and prints what the test left there for it.
class TestSystem : public QObject
{
    Q_OBJECT

private:
    // Holds the stub tools with their logs and outputs. It is kept apart from work because it goes
    // on PATH, where other files could be found as commands.
    QTemporaryDir stubs;
    // Holds programs to start, markers and copies of the probe. It lives as long as the test
    // object, so slots that reuse a name in it first delete the old file.
    QTemporaryDir work;
    QByteArray originalPath;
    QString originalCurrent;

    QString stubFile(const QString &name) const { return stubs.filePath(name); }

    // Gives false when the file cannot be opened, is written short or its permissions cannot be
    // set. The permissions in extra are added to those the file already has, and an empty extra
    // leaves them alone.
    bool writeFile(const QString &path, const QByteArray &content,
                   QFileDevice::Permissions extra = {})
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            return false;
        }
        // Closed first so that the content is flushed and the script is no longer open for writing
        // when it is run; Linux refuses to execute a file that is.
        file.close();
        return !extra || file.setPermissions(file.permissions() | extra);
    }

    bool writeScript(const QString &path, const QString &body)
    {
        return writeFile(path, "#!/bin/sh\n" + body.toUtf8(),
                         QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    }

    // A missing file reads as an empty string, the same as an empty file. Where that difference
    // matters, the caller has to check for existence as well.
    static QString readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Installs a tool that logs its arguments, one line per run, and prints its output file.
    bool installLoggingTool(const QString &name)
    {
        // The loop goes over the script's own arguments and puts each in brackets, so "get Model"
        // given as two arguments is logged as [get][Model], and as one argument as [get Model].
        // The echo ends the line, so a run without arguments logs a bare line feed. A missing
        // output file prints nothing.
        return writeScript(stubFile(name),
                           QStringLiteral("for a; do printf '[%s]' \"$a\"; done >> '%1.args'\n"
                                          "echo >> '%1.args'\n"
                                          "cat '%1.out' 2>/dev/null\n")
                               .arg(stubFile(name)));
    }

    // Removes the tool together with its log and output. Files that do not exist are passed over,
    // so this can be called for tools that were never installed.
    void removeTool(const QString &name)
    {
        QFile::remove(stubFile(name));
        QFile::remove(stubFile(name + QStringLiteral(".args")));
        QFile::remove(stubFile(name + QStringLiteral(".out")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(stubs.isValid());
        QVERIFY(work.isValid());
        originalPath = qgetenv("PATH");
        originalCurrent = QDir::currentPath();
        // The stub folder goes first, so a stub hides a real program of the same name, while the
        // shell and its commands are still found further along.
        qputenv("PATH", QFile::encodeName(stubs.path()) + ':' + originalPath);
    }

    void cleanupTestCase()
    {
        qputenv("PATH", originalPath);
        QDir::setCurrent(originalCurrent);
    }

    // Runs after every row, failed ones included. The logs are appended to, so a leftover one
    // would add a line to the next row's log, and a leftover wmic or tasklist stub would spoil the
    // rows that expect the tool to be absent.
    void cleanup()
    {
        for (const char *tool : {"tool", "wmic", "tasklist", "cmd"}) {
            removeTool(QLatin1String(tool));
        }
        QDir::setCurrent(originalCurrent);
    }

    void doCmd_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<QString>("output");

        // Line ends vanish without leaving a blank, which joins Status and GPU, while the tab and
        // the run of blanks each become one blank and the ends are trimmed.
        QTest::newRow("lines run together, blanks collapsed")
            << "printf '  Name   Status\\r\\nGPU\\tOK \\r\\n'" << QStringList() << 1000
            << "Name StatusGPU OK";
        // The stub brackets what it receives: "two words" must stay one argument, and $HOME;x must
        // arrive unexpanded and unsplit.
        QTest::newRow("arguments passed one by one, no shell")
            << "for a; do printf '[%s]' \"$a\"; done"
            << QStringList({"get", "name,Status", "two words", "$HOME;x"}) << 1000
            << "[get][name,Status][two words][$HOME;x]";
        // exec turns the shell into the sleep itself, so stopping the started process stops the
        // sleep too and leaves no child holding the output pipe open.
        QTest::newRow("output before the time-out kept")
            << "printf 'early\\n'; exec sleep 60" << QStringList() << 300 << "early";
    }

    void doCmd()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, arguments);
        QFETCH(int, timeout);
        QFETCH(QString, output);

        QVERIFY(writeScript(stubFile(QStringLiteral("tool")), script + QLatin1Char('\n')));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(QtHelper::doCmd(QStringLiteral("tool"), arguments, timeout), output);
        // A tool that hangs is stopped, not waited for.
        QVERIFY(timer.elapsed() < 30000);
    }

    // A program that cannot be started gives the same empty result as one that prints nothing, so
    // callers cannot tell the two apart.
    void doCmdOfMissingProgramIsEmpty()
    {
        QCOMPARE(QtHelper::doCmd(QStringLiteral("no-such-tool-here"), {QStringLiteral("x")}, 1000),
                 QString());
    }

    void videoCard_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("enabled");

        // The card counts as enabled unless the output holds the word Error. Empty output and a
        // missing wmic therefore give true as well.
        QTest::newRow("controller reports OK")
            << true << QByteArray("Name              Status\r\r\nIntel UHD 620  OK\r\r\n") << true;
        QTest::newRow("controller reports Error")
            << true << QByteArray("Name              Status\r\r\nIntel UHD 620  Error\r\r\n")
            << false;
        QTest::newRow("match is case-sensitive")
            << true << QByteArray("Name Status\nX error\n") << true;
        QTest::newRow("no output") << true << QByteArray() << true;
        QTest::newRow("no wmic") << false << QByteArray() << true;
    }

    void videoCard()
    {
        QFETCH(bool, installed);
        QFETCH(QByteArray, output);
        QFETCH(bool, enabled);

        if (installed) {
            QVERIFY(installLoggingTool(QStringLiteral("wmic")));
            QVERIFY(writeFile(stubFile(QStringLiteral("wmic.out")), output));
        }
        QCOMPARE(QtHelper::isVideoCardEnable(), enabled);
        if (installed) {
            // One line in the log also shows that the tool was run exactly once.
            QCOMPARE(readFile(stubFile(QStringLiteral("wmic.args"))),
                     QStringLiteral("[path][win32_VideoController][get][name,Status]\n"));
        }
    }

    void virtualSystem_data()
    {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("isVirtual");

        // The model text only has to contain a known name, as in "VMware Virtual Platform". Unlike
        // the video card check, a missing tool gives the negative answer here.
        QTest::newRow("VMware") << true << QByteArray("Model\r\r\nVMware Virtual Platform\r\r\n")
                                << true;
        QTest::newRow("VirtualBox") << true << QByteArray("Model\r\r\nVirtualBox\r\r\n") << true;
        QTest::newRow("Alibaba cloud")
            << true << QByteArray("Model\r\r\nAlibaba Cloud ECS\r\r\n") << true;
        QTest::newRow("real machine")
            << true << QByteArray("Model\r\r\nOptiPlex 7090\r\r\n") << false;
        QTest::newRow("match is case-sensitive")
            << true << QByteArray("Model\nvirtualbox\n") << false;
        QTest::newRow("no wmic") << false << QByteArray() << false;
    }

    void virtualSystem()
    {
        QFETCH(bool, installed);
        QFETCH(QByteArray, output);
        QFETCH(bool, isVirtual);

        if (installed) {
            QVERIFY(installLoggingTool(QStringLiteral("wmic")));
            QVERIFY(writeFile(stubFile(QStringLiteral("wmic.out")), output));
        }
        QCOMPARE(QtHelper::isVirtualSystem(), isVirtual);
        if (installed) {
            QCOMPARE(readFile(stubFile(QStringLiteral("wmic.args"))),
                     QStringLiteral("[computersystem][get][Model]\n"));
        }
    }

    void start_data()
    {
        QTest::addColumn<bool>("tasklistInstalled");
        QTest::addColumn<QByteArray>("tasks");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("bin");
        QTest::addColumn<bool>("started");

        const QByteArray header("Image Name                     PID Session Name\r\n");
        // The task list is searched as plain text, so "hostprog.exe" counts as a running "prog"
        // and nothing is started.
        QTest::newRow("name inside a longer task name")
            << true << header + "hostprog.exe                  1234 Console\r\n"
            << "plain"
            << "prog" << true << false;
        QTest::newRow("other tasks only, path with a blank")
            << true << header + "explorer.exe                  1000 Console\r\n"
            << "app dir"
            << "prog" << true << true;
        // The upper-case task name does not count as a match, so the program is started although
        // such a task is listed.
        QTest::newRow("match is case-sensitive")
            << true << header + "PROG.EXE                      1234 Console\r\n"
            << "app dir"
            << "prog" << true << true;
        // Without a task list the program is taken as not running and is started.
        QTest::newRow("no tasklist") << false << QByteArray() << "app dir"
                                     << "prog" << true << true;
        // With bin false no .exe is added: the script is created as prog.sh and must be found
        // under that very name.
        QTest::newRow("not a binary: name used as it is") << true << header << "plain"
                                                          << "prog.sh" << false << true;
    }

    void start()
    {
        QFETCH(bool, tasklistInstalled);
        QFETCH(QByteArray, tasks);
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(bool, bin);
        QFETCH(bool, started);

        if (tasklistInstalled) {
            QVERIFY(installLoggingTool(QStringLiteral("tasklist")));
            QVERIFY(writeFile(stubFile(QStringLiteral("tasklist.out")), tasks));
        }

        const QString programDir = work.filePath(folder);
        QVERIFY(QDir().mkpath(programDir));
        const QString marker = work.filePath(QStringLiteral("started"));
        // All rows share this marker, so one left by an earlier row would look like a successful
        // start.
        QFile::remove(marker);
        // The program notes its arguments and working folder, and only then shows the note.
        QVERIFY(writeScript(programDir + QLatin1Char('/') + name + (bin ? ".exe" : ""),
                            QStringLiteral("{ echo \"argc=$#\"; pwd -P; } > '%1.tmp'\n"
                                           "mv '%1.tmp' '%1'\n")
                                .arg(marker)));

        const QString elsewhere = work.filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        // This is neither the program's folder nor the application's, so the checks below can tell
        // whether the helper changed the current folder.
        QVERIFY(QDir::setCurrent(elsewhere));

        QtHelper::start(programDir, name, bin);

        if (tasklistInstalled) {
            // A lone line feed means that tasklist was run once and without arguments.
            QCOMPARE(readFile(stubFile(QStringLiteral("tasklist.args"))), QStringLiteral("\n"));
        }
        if (started) {
            // Started from its own folder; afterwards the application folder is current.
            QCOMPARE(QDir::currentPath(), QtHelper::appPath());
            // The program may still be running when the call returns, so its marker is polled for.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(marker), 30000);
            // argc=0 shows that the blank in "app dir" did not split the path into an argument.
            // The script's pwd -P resolves symbolic links, so the expected folder is made
            // canonical too.
            QCOMPARE(readFile(marker),
                     QStringLiteral("argc=0\n%1\n").arg(QDir(programDir).canonicalPath()));
        } else {
            // Returned before anything else: the current folder was never touched.
            QCOMPARE(QDir::currentPath(), elsewhere);
            QVERIFY(!QFileInfo::exists(marker));
        }
    }

    void setSystemDateTime_data()
    {
        QTest::addColumn<QStringList>("parts");
        QTest::addColumn<QString>("input");

        // What the stub reads on its standard input is logged after its argument count, so the
        // commands must arrive as input and not as arguments. Date and time take one run each, and
        // the time gets ".00" appended.
        QTest::newRow("plain numbers: date, then time")
            << QStringList({"2026", "12", "21", "10", "05", "00"})
            << "argc=0\ndate 2026-12-21\nargc=0\ntime 10:05:00.00\n";
        // One part that is not plain digits must stop both commands, even when the date or the
        // time alone would be valid.
        QTest::newRow("letter in the month runs nothing")
            << QStringList({"2026", "12a", "21", "10", "05", "00"}) << "";
        QTest::newRow("empty second runs nothing")
            << QStringList({"2026", "12", "21", "10", "05", ""}) << "";
        QTest::newRow("sign runs nothing")
            << QStringList({"-1", "12", "21", "10", "05", "00"}) << "";
        QTest::newRow("command separator runs nothing")
            << QStringList({"2026", "12", "21&calc", "10", "05", "00"}) << "";
        // This case is easy to miss with a regular expression, as $ also matches just before a
        // final line feed.
        QTest::newRow("trailing line feed runs nothing")
            << QStringList({"2026", "12", "21", "10\n", "05", "00"}) << "";
        // The character is a digit in Unicode but not in ASCII, so a check that accepts any
        // Unicode digit would let it through.
        QTest::newRow("full-width digits run nothing")
            << QStringList({"2026", "12", "21", "10", "05", QStringLiteral("０")}) << "";
    }

    void setSystemDateTime()
    {
        QFETCH(QStringList, parts);
        QFETCH(QString, input);

        const QString log = stubFile(QStringLiteral("cmd.log"));
        // The log's name is not among those cleanup() removes, and the stub appends to it, so it
        // has to be deleted before each row.
        QFile::remove(log);
        // A stub of its own is needed because the logging tool does not record standard input. Its
        // cat ends only once the helper closes the write channel.
        QVERIFY(writeScript(stubFile(QStringLiteral("cmd")),
                            QStringLiteral("{ echo \"argc=$#\"; cat; } >> '%1'\n").arg(log)));

        QtHelper::setSystemDateTime(parts.at(0), parts.at(1), parts.at(2), parts.at(3), parts.at(4),
                                    parts.at(5));

        // Each run is waited for, so the log is complete once the call returns.
        QCOMPARE(readFile(log), input);
        // Tells "cmd never ran" from "cmd ran and got nothing", which readFile() alone cannot do.
        QCOMPARE(QFileInfo::exists(log), !input.isEmpty());
    }

    void sleep_data()
    {
        QTest::addColumn<int>("msec");
        QTest::addColumn<bool>("exec");
        QTest::addColumn<bool>("handlesEvents");

        QTest::newRow("zero, blocking") << 0 << true << false;
        QTest::newRow("negative, blocking") << -5 << true << false;
        // A wait of zero or less must return without running the event loop, even in the mode that
        // handles events.
        QTest::newRow("zero, event loop") << 0 << false << false;
        QTest::newRow("negative, event loop") << -1 << false << false;
        QTest::newRow("blocking handles no events") << 50 << true << false;
        QTest::newRow("event loop handles events") << 50 << false << true;
    }

    void sleep()
    {
        QFETCH(int, msec);
        QFETCH(bool, exec);
        QFETCH(bool, handlesEvents);

        bool handled = false;
        // A zero timer fires as soon as events are handled, so the flag shows whether the helper
        // ran an event loop while it waited.
        QTimer::singleShot(0, this, [&handled] { handled = true; });
        QElapsedTimer timer;
        timer.start();
        QtHelper::sleep(msec, exec);
        const qint64 elapsed = timer.elapsed();

        QCOMPARE(handled, handlesEvents);
        if (msec > 0) {
            // One millisecond of slack allows for timers that fire slightly early and for the
            // truncation to whole milliseconds.
            QVERIFY2(elapsed >= msec - 1, qPrintable(QString::number(elapsed)));
        }
        // Let the pending timer fire before the next row arms its own.
        QTRY_VERIFY(handled);
    }

    void localIPsWithLoopbackOnly_data()
    {
        QTest::addColumn<QString>("defaultIP");
        QTest::addColumn<bool>("local127");
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("edit");

        // A default that is not in the list gives way to an entry that is.
        QTest::newRow("unknown default gives way to 127.0.0.1")
            << "192.168.1.2" << true << "127.0.0.1"
            << "127.0.0.1"
            << "127.0.0.1";
        QTest::newRow("default in the list is chosen") << "127.0.0.1" << true << "127.0.0.1"
                                                       << "127.0.0.1"
                                                       << "127.0.0.1";
        QTest::newRow("empty list keeps the default in the edit field")
            << "192.168.1.2" << false << ""
            << "192.168.1.2"
            << "192.168.1.2";
    }

    void localIPsWithLoopbackOnly()
    {
        QFETCH(QString, defaultIP);
        QFETCH(bool, local127);
        QFETCH(QString, items);
        QFETCH(QString, current);
        QFETCH(QString, edit);

        // A fresh network namespace has no interface that is up: no address of its own.
        QProcess probe;
        // With -n the probe gets a network namespace of its own, and -r maps the user to root
        // inside it, so that no real root rights are needed. The probe is passed the default
        // address and 1 or 0 for local127.
        probe.start(QStringLiteral("unshare"),
                    {QStringLiteral("-rn"), QStringLiteral(UTILPROBE), QStringLiteral("localips"),
                     defaultIP, local127 ? QStringLiteral("1") : QStringLiteral("0")});
        if (!probe.waitForStarted(30000)) {
            QSKIP("unshare is not available");
        }
        QVERIFY(probe.waitForFinished(60000));
        const QString output = QString::fromUtf8(probe.readAllStandardOutput());
        // A failure without any output is taken as unshare being refused, so the test is skipped.
        // A probe that printed something before failing still goes on to the comparison.
        if (probe.exitCode() != 0 && output.isEmpty()) {
            QSKIP("no network namespace can be made here");
        }
        QCOMPARE(output,
                 QStringLiteral("items|%1\ncurrent|%2\nedit|%3\n").arg(items, current, edit));
    }

    void translatorInstalledOnlyWhenItLoads()
    {
        const QString qtbase = QLibraryInfo::path(QLibraryInfo::TranslationsPath)
            + QStringLiteral("/qtbase_zh_CN.qm");
        if (!QFileInfo::exists(qtbase)) {
            QSKIP("the toolkit's Chinese translation is not installed");
        }
        // Looks the word up afresh at each call, so the same lambda shows the state before and
        // after a translator is installed.
        const auto back = [] { return QCoreApplication::translate("QFileDialog", "Back"); };
        QCOMPARE(back(), QStringLiteral("Back"));

        // Neither a missing file nor one with foreign content may change the lookup. The real
        // translation comes last because the lookup no longer gives English after it.
        QtHelper::setTranslator(work.filePath(QStringLiteral("missing.qm")));
        const QString notQm = work.filePath(QStringLiteral("not-a-translation.qm"));
        QVERIFY(writeFile(notQm, "this is no translation file"));
        QtHelper::setTranslator(notQm);
        QCOMPARE(back(), QStringLiteral("Back"));

        QtHelper::setTranslator(qtbase);
        QCOMPARE(back(), QStringLiteral("后退"));
    }

    void checkRunAfterKilledInstance()
    {
        const QString probePath = work.filePath(
            QStringLiteral("checkrun_killed_%1").arg(QCoreApplication::applicationPid()));
        QFile::remove(probePath);
        // QFile::copy() does not overwrite, hence the removal just before. The process id in the
        // name gives this run a copy of its own.
        QVERIFY(QFile::copy(QStringLiteral(UTILPROBE), probePath));

        QProcess first;
        first.start(probePath, {QStringLiteral("checkrun"), QStringLiteral("hold")});
        QByteArray firstOutput;
        // The macro evaluates its expression again and again, so each read is added to what came
        // before; the message may arrive in pieces.
        QTRY_VERIFY_WITH_TIMEOUT(
            (firstOutput += first.readAllStandardOutput()).contains("only instance"), 60000);
        // Killed, the first instance cannot release its segment.
        first.kill();
        // The second instance may start only after the first is really gone, or it would meet a
        // live process and not a segment left behind.
        QVERIFY(first.waitForFinished(60000));

        QProcess second;
        second.start(probePath, {QStringLiteral("checkrun")});
        QVERIFY(second.waitForFinished(60000));
        // A segment left by a dead process must not count as a running program, so the second
        // instance starts normally.
        QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()),
                 QStringLiteral("only instance\n"));
    }

    void checkRunInTwoProcesses()
    {
        // A copy under a name of its own keeps the segment apart from any other test run.
        const QString probePath
            = work.filePath(QStringLiteral("checkrun_%1").arg(QCoreApplication::applicationPid()));
        QFile::remove(probePath);
        QVERIFY(QFile::copy(QStringLiteral(UTILPROBE), probePath));

        QProcess first;
        first.start(probePath, {QStringLiteral("checkrun"), QStringLiteral("hold")});
        QByteArray firstOutput;
        // Waits until the first instance has reported that it passed the check. Started earlier,
        // the second could win the race and the roles would be swapped.
        QTRY_VERIFY_WITH_TIMEOUT(
            (firstOutput += first.readAllStandardOutput()).contains("only instance"), 60000);

        QProcess second;
        second.start(probePath, {QStringLiteral("checkrun")});
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        // The refused instance ends with 0, while an instance that passes the check ends with 3,
        // so the exit code tells the two paths apart.
        QCOMPARE(second.exitCode(), 0);
        // The probe prints the message box as fields separated by bars, with the icon last as a
        // number.
        QCOMPARE(QString::fromUtf8(second.readAllStandardOutput()),
                 QStringLiteral("box|错误|程序已运行, 软件将自动关闭!|确 定|%1\n")
                     .arg(int(QMessageBox::Critical)));

        // The held instance goes on until its standard input is closed, then ends normally, unlike
        // the killed one in the test above.
        first.closeWriteChannel();
        QVERIFY(first.waitForFinished(60000));
        QCOMPARE(first.exitCode(), 3);

        // Once the first instance is gone, the next one runs again.
        QProcess third;
        third.start(probePath, {QStringLiteral("checkrun")});
        QVERIFY(third.waitForFinished(60000));
        QCOMPARE(QString::fromUtf8(third.readAllStandardOutput()),
                 QStringLiteral("only instance\n"));
        QCOMPARE(third.exitCode(), 3);
    }
};

QTEST_MAIN(TestSystem)

#include "tst_system.moc"
