// serve's alarm options: which program --on-alarm runs with which arguments, and what it
// refuses before anything starts.

#include "cli/servealarms.h"
#include "service/alarmhook.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class tst_ServeAlarms : public QObject
{
    Q_OBJECT

private slots:
    void onAlarm_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status"); // -1: goes on
        QTest::addColumn<QString>("program"); // empty: no hook; "@script": the test's script
        QTest::addColumn<QStringList>("programArguments");

        QTest::newRow("no hook without the option")
            << QStringList{} << -1 << QString() << QStringList{};
        QTest::newRow("a name is looked up in PATH")
            << QStringList{"--on-alarm", "sh"} << -1 << QStandardPaths::findExecutable("sh")
            << QStringList{};
        QTest::newRow("arguments in their order, dashes and spaces kept")
            << QStringList{"--on-alarm",     "@script", "--on-alarm-arg=-d",
                           "--on-alarm-arg", "a b; c",  "--on-alarm-arg=--tag=x"}
            << -1 << "@script" << QStringList{"-d", "a b; c", "--tag=x"};
        QTest::newRow("a name not in PATH") << QStringList{"--on-alarm", "no-such-notifier-here"}
                                            << 2 << QString() << QStringList{};
        QTest::newRow("a path that is not executable")
            << QStringList{"--on-alarm", "@plain"} << 2 << QString() << QStringList{};
        QTest::newRow("a command line in one string is not split")
            << QStringList{"--on-alarm", "curl -d hi"} << 2 << QString() << QStringList{};
        QTest::newRow("arguments without a program")
            << QStringList{"--on-alarm-arg", "x"} << 2 << QString() << QStringList{};
    }
    void onAlarm()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, program);
        QFETCH(QStringList, programArguments);

        QTemporaryDir dir;
        const QString script = dir.filePath("notify");
        const QString plain = dir.filePath("plain");
        QFile(script).open(QIODevice::WriteOnly);
        QFile(script).setPermissions(QFile::ReadOwner | QFile::ExeOwner);
        QFile(plain).open(QIODevice::WriteOnly);
        arguments.replaceInStrings("@script", script).replaceInStrings("@plain", plain);
        program.replace("@script", script);

        QCommandLineParser parser;
        cli::addAlarmOptions(parser);
        QVERIFY(parser.parse(QStringList{"bmsctl serve"} + arguments));
        std::unique_ptr<service::Sink> sink;
        QCOMPARE(cli::createAlarmHookSink(parser, sink), status);
        auto *hook = dynamic_cast<service::AlarmHook *>(sink.get());
        QCOMPARE(hook != nullptr, !program.isEmpty());
        if (hook) {
            QCOMPARE(hook->options().program, program);
            QCOMPARE(hook->options().arguments, programArguments);
        }
    }
};

QTEST_GUILESS_MAIN(tst_ServeAlarms)
#include "tst_servealarms.moc"
