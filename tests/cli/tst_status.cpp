// bmsctl status against the simulated BMS over a pseudo-terminal.

#include "bmsctlrun.h"
#include "tools/bms-sim/simulatedbms.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

class tst_Status : public QObject
{
    Q_OBJECT

private slots:
    void jsonCarriesTheWorkedReply();
};

void tst_Status::jsonCarriesTheWorkedReply()
{
    SimulatedBms sim;
    QVERIFY(sim.plug());
    Bmsctl bmsctl;
    const BmsctlResult r = bmsctl.run({"status", "--port", sim.portPath(), "--json"});
    QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
    const QByteArray line = r.out.trimmed();
    // The worked reply, field for field, in the order a reader of the line expects.
    const QByteArray rest = line.mid(line.indexOf("\"port\""));
    QCOMPARE(rest,
             "\"port\": \"" + sim.portPath().toUtf8()
                 + "\", \"cell_count\": 4, \"cell_voltages_v\": [3.301, 3.299, 3.305, 3.302], "
                   "\"total_voltage_v\": 13.207, \"pack_voltage_v\": 13.15, \"current_a\": -1.5, "
                   "\"actual_capacity_ah\": 20, \"remaining_capacity_ah\": 15, \"cycles\": 12, "
                   "\"soc_percent\": 75, \"temperature_c\": 25.3}");
    QJsonParseError parseError;
    const QJsonObject json = QJsonDocument::fromJson(line, &parseError).object();
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    QVERIFY(QDateTime::fromString(json.value("time").toString(), Qt::ISODateWithMs).isValid());
    QCOMPARE(sim.received().size(), 1);
}

QTEST_GUILESS_MAIN(tst_Status)
#include "tst_status.moc"
