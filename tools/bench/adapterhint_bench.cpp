// What the connection page's line about an adapter in the way costs the port scan, which runs
// once a second for as long as no BMS is connected. Three cases, each timed over many scans of
// the real window against the simulated BMS:
//
//   no BMS adapter   three foreign ports: the scan as it always was, no diagnosis at all
//   adapter busy     a BMS adapter held by another open: scans within the second keep the line
//                    they have
//   diagnosis        the diagnosis itself (reading /proc and the device), which the line
//                    costs once a second while an adapter is in the way
//
//     adapterhint_bench [--scans N]
#include "form/adapterhint.h"
#include "form/frmmain.h"
#include "link/diagnostics.h"
#include "link/portlist.h"
#include "tools/bms-sim/simulatedbms.h"

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSerialPort>

namespace {

SerialPortEntry port(const QString &location, quint16 vendor, quint16 product)
{
    SerialPortEntry entry;
    entry.portName = location.section(QLatin1Char('/'), -1);
    entry.systemLocation = location;
    entry.hasVendorIdentifier = entry.hasProductIdentifier = true;
    entry.vendorIdentifier = vendor;
    entry.productIdentifier = product;
    return entry;
}

struct Figures
{
    double median = 0;
    double p90 = 0;
};

template<typename Step> Figures timeSteps(int count, Step step)
{
    QList<double> micros;
    micros.reserve(count);
    QElapsedTimer clock;
    for (int i = 0; i < count; ++i) {
        clock.start();
        step();
        micros << clock.nsecsElapsed() / 1000.0;
    }
    std::sort(micros.begin(), micros.end());
    return {micros[count / 2], micros[count * 9 / 10]};
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int scans = 2000;
    const QStringList args = app.arguments();
    const int at = int(args.indexOf(QStringLiteral("--scans")));
    if (at > 0 && at + 1 < args.size())
        scans = qMax(10, args[at + 1].toInt());

    int diagnoses = 0;
    setAdapterSystemView([&diagnoses] {
        ++diagnoses;
        return bmslink::SystemView::live();
    });

    SimulatedBms sim;
    if (!sim.plug()) {
        std::fprintf(stderr, "adapterhint_bench: no pseudo-terminal\n");
        return 1;
    }
    QList<SerialPortEntry> ports = {port(QStringLiteral("/dev/ttyS0"), 0x0403, 0x6001),
                                    port(QStringLiteral("/dev/ttyS1"), 0x0403, 0x6001),
                                    port(QStringLiteral("/dev/ttyACM0"), 0x2E88, 0x0001)};
    setSerialPortLister([&ports] { return ports; });

    frmMain w;
    const Figures none = timeSteps(scans, [&] { w.foreach_valid_usart(); });
    const int diagnosesWithoutAdapter = diagnoses;

    QSerialPort holder;
    holder.setPortName(sim.portPath());
    if (!holder.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "adapterhint_bench: %s\n", qPrintable(holder.errorString()));
        return 1;
    }
    ports << port(sim.portPath(), 0x2E88, 0x4603);
    w.foreach_valid_usart(); // the diagnosis of this second
    const Figures busy = timeSteps(scans, [&] { w.foreach_valid_usart(); });

    const SerialPortEntry adapter = ports.last();
    const bmslink::SystemView system = bmslink::SystemView::live();
    const Figures diagnosis = timeSteps(qMax(10, scans / 20), [&] {
        bmslink::explainOpenFailure(adapter, QSerialPort::PermissionError,
                                    QStringLiteral("Permission error while locking the device"),
                                    system);
    });
    const int processes = int(QDir(QStringLiteral("/proc"))
                                  .entryList({QStringLiteral("[0-9]*")}, QDir::Dirs)
                                  .size());

    std::printf("scan, no BMS adapter (3 foreign ports): median %.1f us, p90 %.1f us, "
                "%d diagnoses in %d scans\n",
                none.median, none.p90, diagnosesWithoutAdapter, scans);
    std::printf("scan, BMS adapter busy, line kept:       median %.1f us, p90 %.1f us\n",
                busy.median, busy.p90);
    std::printf("diagnosis (once a second while busy):    median %.1f us, p90 %.1f us, "
                "%d processes on this machine\n",
                diagnosis.median, diagnosis.p90, processes);
    setSerialPortLister({});
    setAdapterSystemView({});
    return 0;
}
