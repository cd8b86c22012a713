// Resident memory of the window's status log after a day of periodic
// reading: the texts of 43,200 readings (one every two seconds for 24 h)
// appended to the real window's log view, shown on screen and painted as it
// goes, as the program does.
//
//     logview_bench [--no-cap] [--readings N]
//
// --no-cap lifts the window's limit on the lines the log keeps, which is
// how the log behaved before it had one.
#include "form/frmmain.h"

#include <cstdio>

#include <QApplication>
#include <QFile>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>

namespace {

long residentKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A file of /proc has no size: read it whole rather than up to atEnd().
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    bool cap = true;
    int readings = 43200;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--no-cap"))
            cap = false;
        else if (args[i] == QLatin1String("--readings") && i + 1 < args.size())
            readings = args[++i].toInt();
    }

    frmMain window;
    window.resize(800, 600);
    window.show();
    window.findChild<QToolButton *>(QStringLiteral("btnHelp"))->click();
    auto *log = window.findChild<QTextBrowser *>(QStringLiteral("readPageBrowser"));
    if (!cap)
        log->document()->setMaximumBlockCount(0);
    const QString request = QString::fromUtf8("开始读取电池组信息...");
    const QString reply = QString::fromUtf8("读取成功");

    // A few readings first, so that the figure before counts the fonts and
    // layout that the first lines bring in, not the log's growth.
    for (int i = 0; i < 10; ++i) {
        log->append(request);
        log->append(reply);
    }
    QCoreApplication::processEvents();
    const long before = residentKib();

    for (int i = 0; i < readings; ++i) {
        log->append(request);
        log->append(reply);
        if (i % 50 == 0)
            QCoreApplication::processEvents(); // painted now and then, as on screen
    }
    QCoreApplication::processEvents();
    const long after = residentKib();

    std::printf("log lines capped: %s\n", cap ? "yes" : "no");
    std::printf("readings appended: %d (%d lines)\n", readings, 2 * readings);
    std::printf("lines kept: %d\n", log->document()->blockCount());
    std::printf("resident before: %ld KiB\n", before);
    std::printf("resident after: %ld KiB\n", after);
    std::printf("growth: %.1f MiB\n", double(after - before) / 1024.0);
    return 0;
}
