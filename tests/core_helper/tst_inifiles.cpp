/*
 * Checks how QtHelper derives the application name, looks up an ini value, validates an ini file
 * and creates folders. Table-driven tests take their rows from the _data slot of the same name,
 * and the ini files they read are written by writeFile into one temporary folder shared by the
 * whole class. Name detection on a real executable goes through a probe process, while FakeArgv
 * serves the helpers that accept argv. Debug output is collected in a file-wide list, and folders
 * created beside the test program are removed at the end by cleanupTestCase.
 */
#include "core_helper/qthelper.h"

#include <QtTest>

namespace {

QStringList debugMessages;

// Messages of other types are dropped while this handler is installed. The list keeps growing from
// call to call, so a test has to clear it first.
void recordDebug(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg) {
        debugMessages << message;
    }
}

// argv as main() would get it for an executable at the given path.
struct FakeArgv
{
    explicit FakeArgv(const QString &program) : program(QFile::encodeName(program))
    {
        // Without this-> the name would mean the QString parameter. The pointer leads into the
        // buffer owned by the member, so argv[0] must not be used after this object is gone.
        argv[0] = this->program.data();
    }
    QByteArray program;
    char *argv[2] = {nullptr, nullptr};
};

} // namespace

class TestIniFiles : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    // Returns the full path, or an empty string when opening or writing fails, so callers must
    // check it. Missing parent folders are created, which lets a name such as "conf/pack.ini"
    // work. An existing file is truncated, so the rows of a table can reuse one file name.
    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            return QString();
        }
        return path;
    }

private slots:
    // If this check fails, QtTest skips the test functions, none of which could work without the
    // folder.
    void initTestCase() { QVERIFY(dir.isValid()); }

    void appNameOfExecutable_data()
    {
        QTest::addColumn<QString>("executable");
        QTest::addColumn<QString>("name");

        QTest::newRow("everything from the first dot dropped") << "pack.tool.exe"
                                                               << "pack";
        QTest::newRow("plain name kept") << "bmstool"
                                         << "bmstool";
        QTest::newRow("arm64 build suffix removed") << "pack_arm64-v8a"
                                                    << "pack";
        QTest::newRow("armeabi build suffix removed") << "pack_armeabi-v7a.so"
                                                      << "pack";
    }

    void appNameOfExecutable()
    {
        QFETCH(QString, executable);
        QFETCH(QString, name);

        // Another executable name is only seen by another process: run a copy of the probe.
        const QString copy = dir.filePath(QStringLiteral("bin/") + executable);
        QDir().mkpath(dir.filePath(QStringLiteral("bin")));
        // QFile::copy refuses to overwrite an existing file, so the target has to be gone first.
        QFile::remove(copy);
        QVERIFY(QFile::copy(QStringLiteral(UTILPROBE), copy));

        QProcess probe;
        probe.start(copy, {QStringLiteral("appname")});
        // This is false after 60 seconds without an exit and also when the copy could not be
        // started.
        QVERIFY(probe.waitForFinished(60000));
        QCOMPARE(probe.exitCode(), 0);
        const QStringList lines = QString::fromLocal8Bit(probe.readAllStandardOutput())
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The probe has to print exactly two non-empty lines, the name and then the absolute
        // folder of the copy. For bin/pack.tool.exe these are "pack" and the path of bin.
        QCOMPARE(lines, QStringList({name, QFileInfo(copy).absolutePath()}));
    }

    void iniValue_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");

        // The key is compared with the start of the line, not with the whole part before '='.
        // "Port" therefore fits "PortName=x" and gives x, although an exact match follows.
        QTest::newRow("first line starting with the key wins")
            << QByteArray("PortName=x\nPort=COM3\n") << "Port"
            << "x";
        QTest::newRow("last piece of a=b=c") << QByteArray("a=b=c\n") << "a"
                                             << "c";
        // Trimming "Port = COM3 " leaves "Port = COM3", and the split at '=' then gives " COM3":
        // the trailing space is lost, the leading one stays.
        QTest::newRow("line trimmed before the split, value not")
            << QByteArray("Port = COM3 \n") << "Port"
            << " COM3";
        QTest::newRow("windows line ending") << QByteArray("Port=COM3\r\n") << "Port"
                                             << "COM3";
        QTest::newRow("last line without line feed") << QByteArray("[General]\nPort=COM3") << "Port"
                                                     << "COM3";
        QTest::newRow("utf-8 value") << QByteArray("Name=电池\n") << "Name"
                                     << "电池";
        QTest::newRow("key is case-sensitive") << QByteArray("port=COM3\n") << "Port"
                                               << "";
        QTest::newRow("key not in the file") << QByteArray("Baud=9600\n") << "Port"
                                             << "";
    }

    void iniValue()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, key);
        QFETCH(QString, value);

        const QString path = writeFile(QStringLiteral("value.ini"), content);
        QVERIFY(!path.isEmpty());
        // A null and an empty QString compare equal, so the rows expecting "" accept either.
        QCOMPARE(QtHelper::getIniValue(path, key), value);
    }

    void iniValueOfMissingFileIsEmpty()
    {
        QCOMPARE(
            QtHelper::getIniValue(dir.filePath(QStringLiteral("none.ini")), QStringLiteral("Port")),
            QString());
    }

    void iniValueNextToExecutable_data()
    {
        QTest::addColumn<QString>("subDir");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("iniFile");

        QTest::newRow("base name of the executable") << ""
                                                     << ""
                                                     << "pack.ini";
        QTest::newRow("sub-folder ending in a slash") << "conf/"
                                                      << ""
                                                      << "conf/pack.ini";
        // The pack.ini of the first row is still in the folder here, so a lookup that ignored the
        // file name would return "pack.ini" and fail.
        QTest::newRow("file name replaces the base name") << ""
                                                          << "other"
                                                          << "other.ini";
    }

    void iniValueNextToExecutable()
    {
        QFETCH(QString, subDir);
        QFETCH(QString, file);
        QFETCH(QString, iniFile);

        // Each file holds its own relative path as the value, for example Port=conf/pack.ini, so
        // the value returned below tells which file was read.
        QVERIFY(!writeFile(iniFile, "Port=" + iniFile.toUtf8() + "\n").isEmpty());
        // Nothing has to exist at this path, as it is used just as text from which the folder and
        // the name "pack" are taken.
        FakeArgv args(dir.filePath(QStringLiteral("pack.tool.exe")));

        QString path, name;
        QtHelper::getCurrentInfo(args.argv, path, name);
        QCOMPARE(path, dir.path());
        QCOMPARE(name, QStringLiteral("pack"));

        QCOMPARE(QtHelper::getIniValue(args.argv, QStringLiteral("Port"), subDir, file), iniFile);
    }

    void checkIniFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("emptyKey");

        QTest::newRow("key without value") << QByteArray("[General]\nPort=\n") << false << "Port";
        QTest::newRow("key without value, windows line ending")
            << QByteArray("[General]\r\nPort=\r\n") << false << "Port";
        QTest::newRow("every key has a value")
            << QByteArray("[General]\nPort=COM3\n") << true << "";
        // "a=b=" splits into three pieces, so its empty last piece is not reported and the file
        // still counts as valid.
        QTest::newRow("line with two '=' is skipped")
            << QByteArray("a=b=\nPort=COM3\n") << true << "";
        // An empty file is invalid although no key can be named, so the row expects false together
        // with no debug message.
        QTest::newRow("empty file") << QByteArray() << false << "";
    }

    void checkIniFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, valid);
        QFETCH(QString, emptyKey);

        const QString path = writeFile(QStringLiteral("check.ini"), content);
        QVERIFY(!path.isEmpty());

        debugMessages.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordDebug);
        const bool result = QtHelper::checkIniFile(path);
        // The old handler goes back before any comparison, because a failing QCOMPARE returns at
        // once and would leave recordDebug installed for the tests that follow.
        qInstallMessageHandler(previous);

        QCOMPARE(result, valid);
        if (emptyKey.isEmpty()) {
            QCOMPARE(debugMessages, QStringList());
        } else {
            QCOMPARE(debugMessages.size(), 1);
            // The message starts with a time including milliseconds, such as "12:34:56 789 ini
            // node no value Port". The anchors make sure that nothing else surrounds it.
            const QRegularExpression expected(
                QStringLiteral("^\\d\\d:\\d\\d:\\d\\d \\d{3} ini node no value %1$").arg(emptyKey));
            QVERIFY2(expected.match(debugMessages.first()).hasMatch(),
                     qPrintable(debugMessages.first()));
        }
    }

    void checkIniFileOfMissingFileIsFalse()
    {
        QVERIFY(!QtHelper::checkIniFile(dir.filePath(QStringLiteral("none.ini"))));
    }

    void checkPath_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("created");

        // The random name of the temporary folder is borrowed for folders made beside the test
        // program, so that they do not clash with existing ones. cleanupTestCase works out the
        // same name again.
        const QString unique = QFileInfo(dir.path()).fileName();
        const QString appPath = QCoreApplication::applicationDirPath();
        // The last part looks like a file name but must become a folder as well.
        QTest::newRow("./ counts from the application directory")
            << "./" + unique + "/log.old" << appPath + "/" + unique + "/log.old";
        QTest::newRow("bare name counts from the application directory")
            << unique + "/data" << appPath + "/" + unique + "/data";
        QTest::newRow("absolute name used as it is, parents too")
            << dir.filePath(QStringLiteral("x/y/z")) << dir.filePath(QStringLiteral("x/y/z"));
    }

    void checkPath()
    {
        QFETCH(QString, name);
        QFETCH(QString, created);

        // The folder must be absent beforehand, otherwise the check after the call would prove
        // nothing.
        QVERIFY(!QFileInfo::exists(created));
        QtHelper::checkPath(name);
        QVERIFY(QFileInfo(created).isDir());
        // A second call on an existing folder is harmless.
        QtHelper::checkPath(name);
        QVERIFY(QFileInfo(created).isDir());
    }

    // QTemporaryDir deletes just its own tree, so what the relative checkPath rows created in the
    // application directory has to be removed here.
    void cleanupTestCase()
    {
        const QString unique = QFileInfo(dir.path()).fileName();
        QDir(QCoreApplication::applicationDirPath() + QLatin1Char('/') + unique)
            .removeRecursively();
    }
};

QTEST_MAIN(TestIniFiles)

#include "tst_inifiles.moc"
