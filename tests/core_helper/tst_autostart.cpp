/*
 * Checks that QtHelper::runWithSystem() writes, escapes and removes a desktop entry in the user's
 * autostart folder. Each test runs in an emptied temporary tree, with XDG_CONFIG_HOME, HOME and
 * the current directory all pointing into it. The tests then list the whole tree, so a file
 * written to the wrong place fails them just as a missing one does.
 */
#include "core_helper/qthelper.h"

#include <QtTest>

// Start with the system outside Windows: an XDG autostart entry.
class TestAutostart : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QByteArray originalConfigHome;
    QByteArray originalHome;
    QString originalCurrent;

    static QString readFile(const QString &path)
    {
        QFile file(path);
        // A file that cannot be opened gives a null string, which never equals an expected entry.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    static QString entry(const QString &name, const QString &exec)
    {
        // The two-argument arg() fills both places in one pass, so percent signs in the name are
        // not taken for further place markers.
        return QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\n"
                              "X-GNOME-Autostart-enabled=true\n")
            .arg(name, exec);
    }

    QStringList filesUnder(const QString &path) const
    {
        QStringList files;
        // The Hidden flag is needed to descend into home/.config and to notice names such as
        // ".desktop", which an empty entry name could produce. The order of the results is
        // unspecified, which does no harm while at most one file is expected.
        QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            files << QDir(dir.path()).relativeFilePath(it.next());
        }
        return files;
    }

private slots:
    void initTestCase()
    {
#ifdef Q_OS_WIN
        // A skip in initTestCase() skips all the tests of the class.
        QSKIP("Windows keeps the entry in the registry");
#endif
        QVERIFY(dir.isValid());
        originalConfigHome = qgetenv("XDG_CONFIG_HOME");
        originalHome = qgetenv("HOME");
        originalCurrent = QDir::currentPath();
    }

    void init()
    {
        // Removes the temporary folder itself too, so mkpath() below has to bring it back. The
        // config and home folders are not created: the helper must cope with their absence.
        QDir(dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("cwd"))));
        QVERIFY(QDir::setCurrent(dir.filePath(QStringLiteral("cwd"))));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
        qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));
    }

    void cleanupTestCase()
    {
        qputenv("XDG_CONFIG_HOME", originalConfigHome);
        qputenv("HOME", originalHome);
        // Leaves the temporary tree before the destructor of dir deletes it.
        QDir::setCurrent(originalCurrent);
    }

    void writesAndClearsEntry_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("exec");

        QTest::newRow("plain path") << "/opt/bms/bmstool"
                                    << "\"/opt/bms/bmstool\"";
        QTest::newRow("blank stays inside the quotes") << "/opt/bms tool/bmstool"
                                                       << "\"/opt/bms tool/bmstool\"";
        // Reserved characters escaped inside the quotes, then backslashes once more for the
        // string type of the key; a percent sign is doubled so it is no field code.
        QTest::newRow("reserved characters escaped") << "/opt/a$b`c\"d%e\\f"
                                                     << "\"/opt/a\\\\$b\\\\`c\\\\\"d%%e\\\\\\\\f\"";
    }

    void writesAndClearsEntry()
    {
        QFETCH(QString, program);
        QFETCH(QString, exec);

        const QString path = dir.filePath(QStringLiteral("config/autostart/bmstool.desktop"));
        QtHelper::runWithSystem(QStringLiteral("bmstool"), program, true);
        QCOMPARE(readFile(path), entry(QStringLiteral("bmstool"), exec));
        QCOMPARE(filesUnder(dir.path()), QStringList({"config/autostart/bmstool.desktop"}));

        QtHelper::runWithSystem(QStringLiteral("bmstool"), program, false);
        QVERIFY(!QFileInfo::exists(path));
        // Only files are listed, so an emptied autostart folder may stay behind.
        QCOMPARE(filesUnder(dir.path()), QStringList());
    }

    void clearingWithoutEntryIsHarmless()
    {
        QtHelper::runWithSystem(QStringLiteral("bmstool"), QStringLiteral("/x"), false);
        QCOMPARE(filesUnder(dir.path()), QStringList());
    }

    void oneArgumentFormUsesThisApplication()
    {
        QtHelper::runWithSystem(true);
        const QString name = QCoreApplication::applicationName();
        const QString path = dir.filePath(QStringLiteral("config/autostart/%1.desktop").arg(name));
        QCOMPARE(
            readFile(path),
            entry(name,
                  QLatin1Char('"') + QCoreApplication::applicationFilePath() + QLatin1Char('"')));
        QtHelper::runWithSystem(false);
        QVERIFY(!QFileInfo::exists(path));
    }

    void configHomeFallsBackToHome_data()
    {
        QTest::addColumn<QByteArray>("configHome");

        QTest::newRow("unset") << QByteArray();
        // If the relative value were used, the entry would turn up below cwd in the listing
        // instead of below home.
        QTest::newRow("relative value ignored") << QByteArray("relative/config");
    }

    void configHomeFallsBackToHome()
    {
        QFETCH(QByteArray, configHome);

        if (configHome.isEmpty()) {
            qunsetenv("XDG_CONFIG_HOME");
        } else {
            qputenv("XDG_CONFIG_HOME", configHome);
        }
        QtHelper::runWithSystem(QStringLiteral("bmstool"), QStringLiteral("/opt/bmstool"), true);
        QCOMPARE(filesUnder(dir.path()), QStringList({"home/.config/autostart/bmstool.desktop"}));
    }

    void nameThatIsNoFileNameWritesNothing_data()
    {
        QTest::addColumn<QString>("name");

        QTest::newRow("empty") << "";
        QTest::newRow("parent folder") << "..";
        // Seen from config/autostart this leads to the cwd folder, which init() has created, so a
        // stray file there would show in the listing.
        QTest::newRow("path outside the folder") << "../../cwd/evil";
    }

    void nameThatIsNoFileNameWritesNothing()
    {
        QFETCH(QString, name);

        QtHelper::runWithSystem(name, QStringLiteral("/opt/bmstool"), true);
        QCOMPARE(filesUnder(dir.path()), QStringList());
    }
};

QTEST_MAIN(TestAutostart)

#include "tst_autostart.moc"
