// What bmsctl mqtt costs with many packs: simulated packs on pseudo-terminals in this process,
// a local mosquitto started here with its own configuration, bmsctl as its own process, and
// mosquitto_sub counting the state messages that reach the broker.
//
//   mqtt_bench [--packs 50] [--seconds 300] [--interval 1] [--bmsctl PATH]
//
// Reports state messages received against expected over the measured window (after every pack
// is online), bmsctl's resident memory at the window's start and end, and its CPU time per pack.

#include "packrun.h"
#include "procstat.h"
#include "simulatedbms.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

void waitFor(int ms)
{
    QTest::qWait(ms);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    PackRun run;
    if (!parsePackRun(app, parser, "mqtt_bench", 50, "bmsctl's", QStringLiteral("1"),
                      QStringLiteral(BMSCTL_PATH), run))
        return 2;
    const int packs = run.packs;
    const int seconds = run.seconds;
    const double interval = run.interval;

    QTemporaryDir dir;
    const int port = freePort();
    QFile conf(dir.filePath("mosquitto.conf"));
    if (!conf.open(QIODevice::WriteOnly))
        return 1;
    conf.write("listener " + QByteArray::number(port)
               + " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type error\n"
               + (::geteuid() == 0 ? "user root\n" : ""));
    conf.close();
    QProcess broker;
    broker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    broker.start("mosquitto", {"-c", conf.fileName()});
    if (!broker.waitForStarted(5000)) {
        std::fprintf(stderr, "mqtt_bench: mosquitto did not start\n");
        return 1;
    }
    waitFor(500);

    std::vector<std::unique_ptr<SimulatedBms>> sims;
    QStringList args{"mqtt", "--broker", QStringLiteral("127.0.0.1:%1").arg(port), "--interval",
                     QString::number(interval)};
    for (int i = 0; i < packs; ++i) {
        sims.push_back(std::make_unique<SimulatedBms>());
        if (!sims.back()->plug()) {
            std::fprintf(stderr, "mqtt_bench: no pseudo-terminal for pack %d\n", i + 1);
            return 1;
        }
        args << "--port" << sims.back()->portPath();
    }

    qint64 received = 0;
    QProcess subscriber;
    QObject::connect(&subscriber, &QProcess::readyReadStandardOutput,
                     [&] { received += subscriber.readAllStandardOutput().count('\n'); });
    subscriber.start("mosquitto_sub",
                     {"-h", "127.0.0.1", "-p", QString::number(port), "-q", "1", "-t",
                      "bmstool/+/state", "-F", "%t"});
    subscriber.waitForStarted(5000);
    QProcess availability;
    qint64 online = 0;
    QObject::connect(&availability, &QProcess::readyReadStandardOutput,
                     [&] { online += availability.readAllStandardOutput().count("online"); });
    availability.start(
        "mosquitto_sub",
        {"-h", "127.0.0.1", "-p", QString::number(port), "-t", "bmstool/+/availability"});
    availability.waitForStarted(5000);
    waitFor(500);

    QProcess bmsctl;
    bmsctl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer warmUp;
    warmUp.start();
    bmsctl.start(parser.value("bmsctl"), args);
    if (!bmsctl.waitForStarted(5000)) {
        std::fprintf(stderr, "mqtt_bench: bmsctl did not start\n");
        return 1;
    }
    const qint64 pid = bmsctl.processId();
    while (online < packs && warmUp.elapsed() < 60000)
        waitFor(50);
    std::printf("packs online: %lld of %d after %lld ms\n", online, packs, warmUp.elapsed());
    waitFor(2000); // past the first readings and the discovery configs

    const qint64 rssStart = residentKib(pid);
    const qint64 cpuStart = cpuTicks(pid);
    const qint64 receivedStart = received;
    QElapsedTimer window;
    window.start();
    while (window.elapsed() < qint64(seconds) * 1000 && bmsctl.state() == QProcess::Running)
        waitFor(200);
    const double elapsedS = window.elapsed() / 1000.0;
    const qint64 rssEnd = residentKib(pid);
    const qint64 cpuEnd = cpuTicks(pid);
    const qint64 got = received - receivedStart;

    ::kill(pid_t(pid), SIGTERM);
    bmsctl.waitForFinished(10000);
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    const double cpuS = (cpuEnd - cpuStart) / ticks;
    const double expected = packs * elapsedS / interval;
    std::printf("window: %.1f s, %d packs at %.3g s\n", elapsedS, packs, interval);
    std::printf("state messages: %lld received, %.0f expected (%.2f %%)\n", got, expected,
                100.0 * got / expected);
    std::printf("bmsctl resident memory: %lld KiB at the start, %lld KiB at the end\n", rssStart,
                rssEnd);
    std::printf("bmsctl CPU: %.2f s in all, %.4f %% of one core per pack\n", cpuS,
                100.0 * cpuS / elapsedS / packs);
    std::printf("bmsctl exit status after SIGTERM: %d\n", bmsctl.exitCode());

    subscriber.terminate();
    availability.terminate();
    subscriber.waitForFinished(5000);
    availability.waitForFinished(5000);
    broker.terminate();
    broker.waitForFinished(5000);
    return 0;
}
