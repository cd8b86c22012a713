// bmsctl status: one reading of the pack, as aligned text or as JSON.

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/statusformat.h"

namespace cli {

namespace {

    constexpr int DefaultTimeoutMs = 1000;
    constexpr int DefaultRetries = 1;

} // namespace

int runStatus(const QStringList &arguments)
{
    CommandLine cmd(QStringLiteral("status"),
                    QStringLiteral("Reads the pack's status once: one aligned line per value "
                                   "with its unit, or JSON.\nExit status 3: no adapter or it "
                                   "cannot be opened (with the reason); 4: no valid\nreply "
                                   "after the retries."));
    QCommandLineParser &p = cmd.parser();
    p.addOption(portOption());
    p.addOption({QStringLiteral("json"), QStringLiteral("Print the reading as one JSON object.")});
    p.addOption(
        {QStringLiteral("timeout"),
         QStringLiteral("Wait this long for each reply (default %1).").arg(DefaultTimeoutMs),
         QStringLiteral("MS")});
    p.addOption({QStringLiteral("retries"),
                 QStringLiteral("Ask again this many times when no valid reply comes (default "
                                "%1).")
                     .arg(DefaultRetries),
                 QStringLiteral("N")});
    if (const int status = cmd.parse(arguments); status >= 0)
        return status;
    if (!cmd.noArguments())
        return ExitUsage;
    qint64 timeoutMs = DefaultTimeoutMs;
    qint64 retries = DefaultRetries;
    if (!cmd.integer(QStringLiteral("timeout"), 1, 600000, timeoutMs)
        || !cmd.integer(QStringLiteral("retries"), 0, 100, retries))
        return ExitUsage;

    SerialPortEntry port;
    if (const int status = choosePort(p.value(QStringLiteral("port")), port, PortLookup::PathAsIs);
        status != ExitOk)
        return status;
    bmslink::BmsClient client;
    if (const int status = openPort(client, port); status != ExitOk)
        return status;

    QString linkLost;
    QObject::connect(&client, &bmslink::BmsClient::linkLost,
                     [&linkLost](const QString &reason) { linkLost = reason; });
    // A reply that came after its attempt's timeout answers that attempt only; the next one
    // waits for it to pass rather than take it.
    qint64 lateAfterMs = 0;
    QObject::connect(&client, &bmslink::BmsClient::lateReply,
                     [&lateAfterMs](const bmslink::BmsClient::Result &late) {
                         lateAfterMs = qMax(lateAfterMs, late.elapsedMs);
                     });
    bool bytesCame = false;
    for (qint64 attempt = 0; attempt <= retries; ++attempt) {
        const bmslink::BmsClient::Result result = client.readStatus(int(timeoutMs));
        if (result.outcome == bmslink::BmsClient::Outcome::LinkLost
            || result.outcome == bmslink::BmsClient::Outcome::NotOpen) {
            error(QStringLiteral("status: lost the link to %1 (%2); check the adapter (bmsctl "
                                 "ports)")
                      .arg(port.openName(),
                           linkLost.isEmpty() ? QStringLiteral("closed") : linkLost));
            return ExitNoAdapter;
        }
        bytesCame = bytesCame || result.bytesReceived > 0;
        if (!result.ok())
            continue;
        StatusReading reading;
        reading.time = QDateTime::currentDateTime();
        reading.port = port.openName();
        reading.record = result.reply.statusRecord();
        const QByteArray text = p.isSet(QStringLiteral("json"))
            ? statusJson(reading).compact() + '\n'
            : statusText(reading).join(QLatin1Char('\n')).toUtf8() + '\n';
        return writeOut(text) ? ExitOk : ExitFailed;
    }
    error(QStringLiteral("status: no valid reply from %1 within %2 ms (%3 attempt%4): %5")
              .arg(port.openName())
              .arg(timeoutMs)
              .arg(retries + 1)
              .arg(retries > 0 ? "s" : "")
              .arg(lateAfterMs > 0
                       ? QStringLiteral("the BMS answered only after %1 ms; give it a longer "
                                        "--timeout")
                             .arg(lateAfterMs)
                       : bytesCame
                       ? QStringLiteral("bytes came but none formed a valid reply (bad check "
                                        "code or cut frames); check the cable and that nothing "
                                        "else writes to the line")
                       : QStringLiteral("the BMS did not answer; check that it is powered and "
                                        "connected to the adapter")));
    return ExitNoReply;
}

} // namespace cli
