#include "cli/common.h"

#include "bms/jsontext.h"
#include "link/adapter.h"
#include "link/diagnostics.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <QFileInfo>

namespace cli {

void error(const QString &text)
{
    // One line whatever it quotes: a file's key or a device's serial may hold any character.
    std::fprintf(stderr, "bmsctl: %s\n", bms::printable(text).toLocal8Bit().constData());
    std::fflush(stderr);
}

void note(const QString &text)
{
    error(text);
}

WriteOutcome writeAll(int fd, const QByteArray &bytes, QString &reason)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            reason = QString::fromLocal8Bit(std::strerror(code));
            return code == EPIPE ? WriteOutcome::ReaderGone : WriteOutcome::Failed;
        }
        data += n;
        left -= n;
    }
    return WriteOutcome::Written;
}

QString writeFailure(const QString &where, const QString &reason)
{
    return QStringLiteral("cannot write to %1: %2").arg(where, reason);
}

QByteArray alignedColumns(const QList<QStringList> &rows)
{
    QVector<int> widths;
    for (const QStringList &row : rows) {
        for (int i = 0; i < row.size(); ++i) {
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = qMax(widths[i], int(row[i].size()));
        }
    }
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        for (int i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        text += line + QLatin1Char('\n');
    }
    return text.toUtf8();
}

bool writeOut(const QByteArray &bytes)
{
    QString reason;
    // Whatever stdio still holds goes first, so that the order on the stream stays as written.
    WriteOutcome outcome = WriteOutcome::Written;
    if (std::fflush(stdout) != 0) {
        outcome = errno == EPIPE ? WriteOutcome::ReaderGone : WriteOutcome::Failed;
        reason = QString::fromLocal8Bit(std::strerror(errno));
    } else {
        outcome = writeAll(STDOUT_FILENO, bytes, reason);
    }
    if (outcome == WriteOutcome::Failed)
        error(writeFailure(QStringLiteral("standard output"), reason));
    return outcome == WriteOutcome::Written;
}

bool stderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

bool stdinIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

// QCommandLineParser prints a description as it is given; a paragraph of one line is a few
// hundred columns wide on a terminal. Each line is wrapped at word boundaries.
static QString wrappedText(const QString &text, int width)
{
    QStringList lines;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        QString line;
        for (const QString &word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
                lines << line;
                line.clear();
            }
            line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

CommandLine::CommandLine(const QString &command, const QString &description) : m_command(command)
{
    m_parser.setApplicationDescription(wrappedText(description, 79));
    m_parser.addHelpOption();
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
}

void CommandLine::addPositional(const QString &name, const QString &description,
                                const QString &syntax)
{
    m_parser.addPositionalArgument(name, description, syntax);
}

int CommandLine::parse(const QStringList &arguments)
{
    // The first argument stands for the program in QCommandLineParser's help text.
    QStringList args = arguments;
    args.prepend(QStringLiteral("bmsctl ") + m_command);
    if (!m_parser.parse(args)) {
        QString why = m_parser.errorText();
        if (why.endsWith(QLatin1Char('.')))
            why.chop(1);
        error(QStringLiteral("%1: %2 (see bmsctl %1 --help)").arg(m_command, why));
        return ExitUsage;
    }
    if (m_parser.isSet(QStringLiteral("help"))) {
        // The parser names the program by its path and offers Qt's own options; neither helps.
        QStringList lines = m_parser.helpText().split(QLatin1Char('\n'));
        if (!lines.isEmpty()) {
            const QString usage = lines.first();
            const int options = int(usage.indexOf(QLatin1String(" [options]")));
            lines.first() = QStringLiteral("Usage: bmsctl ") + m_command
                + (options >= 0 ? usage.mid(options) : QString());
        }
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const QString &line) {
                                       return line.trimmed().startsWith(
                                           QLatin1String("--help-all"));
                                   }),
                    lines.end());
        QByteArray text = lines.join(QLatin1Char('\n')).toLocal8Bit();
        if (!text.endsWith('\n'))
            text += '\n';
        return writeOut(text) ? ExitOk : ExitFailed;
    }
    return -1;
}

bool CommandLine::noArguments()
{
    if (m_parser.positionalArguments().isEmpty())
        return true;
    error(QStringLiteral("%1: unexpected argument %2")
              .arg(m_command, m_parser.positionalArguments().first()));
    return false;
}

bool CommandLine::number(const QString &option, double low, double high, double &value)
{
    if (!m_parser.isSet(option))
        return true;
    bool ok = false;
    const QString text = m_parser.value(option);
    const double parsed = text.toDouble(&ok);
    if (!ok || !(parsed >= low && parsed <= high)) {
        error(QStringLiteral("%1: --%2 %3: expected a number from %4 to %5")
                  .arg(m_command, option, text, QString::number(low), QString::number(high)));
        return false;
    }
    value = parsed;
    return true;
}

bool CommandLine::integer(const QString &option, qint64 low, qint64 high, qint64 &value)
{
    if (!m_parser.isSet(option))
        return true;
    bool ok = false;
    const QString text = m_parser.value(option);
    const qint64 parsed = text.toLongLong(&ok, 10);
    if (!ok || parsed < low || parsed > high) {
        error(QStringLiteral("%1: --%2 %3: expected a whole number from %4 to %5")
                  .arg(m_command, option, text)
                  .arg(low)
                  .arg(high));
        return false;
    }
    value = parsed;
    return true;
}

QCommandLineOption portOption()
{
    return QCommandLineOption(
        QStringLiteral("port"),
        QStringLiteral("The adapter to use: a device path, a port name or a USB serial number "
                       "(default: the only BMS adapter)."),
        QStringLiteral("PORT"));
}

QList<SerialPortEntry> bmsAdapters()
{
    QList<SerialPortEntry> adapters;
    const QList<SerialPortEntry> ports = availableSerialPorts();
    for (const SerialPortEntry &port : ports) {
        if (bmslink::isBmsAdapter(port))
            adapters << port;
    }
    return adapters;
}

namespace {

    QString describe(const SerialPortEntry &port)
    {
        QString text = port.openName();
        if (!port.serialNumber.isEmpty())
            text += QStringLiteral(" (serial %1)").arg(port.serialNumber);
        return text;
    }

} // namespace

int resolvePort(const QString &wanted, SerialPortEntry &chosen, QString &message, PortLookup lookup)
{
    // A device path the system does not list as a serial port (a pseudo-terminal, a device
    // behind a link of its own) is used as it is.
    const QFileInfo file(wanted);
    const bool devicePath = wanted.startsWith(QLatin1Char('/')) && file.exists() && !file.isDir();
    const auto asItIs = [&] {
        chosen = SerialPortEntry();
        chosen.portName = file.fileName();
        chosen.systemLocation = wanted;
        return ExitOk;
    };
    if (devicePath && lookup == PortLookup::PathAsIs)
        return asItIs();
    const QList<SerialPortEntry> ports = availableSerialPorts();
    if (!wanted.isEmpty()) {
        for (const SerialPortEntry &port : ports) {
            if (portMatches(port, wanted)) {
                chosen = port;
                return ExitOk;
            }
        }
        if (devicePath)
            return asItIs();
        message = QStringLiteral("--port %1 matches no serial port (see bmsctl ports)").arg(wanted);
        return ExitUsage;
    }

    QList<SerialPortEntry> adapters;
    for (const SerialPortEntry &port : ports) {
        if (bmslink::isBmsAdapter(port))
            adapters << port;
    }
    if (adapters.isEmpty()) {
        QStringList parts{QStringLiteral("no BMS adapter found (USB %1:%2); plug it in, or name a "
                                         "port with --port (see bmsctl ports)")
                              .arg(bmslink::BmsVendorId, 4, 16, QLatin1Char('0'))
                              .arg(bmslink::BmsProductId, 4, 16, QLatin1Char('0'))};
        // An adapter claimed by one of these never shows up as a serial port at all.
        parts << bmslink::adapterGrabberWarnings(bmslink::SystemView::live());
        message = parts.join(QStringLiteral("; "));
        return ExitNoAdapter;
    }
    if (adapters.size() > 1) {
        QStringList names;
        for (const SerialPortEntry &port : adapters)
            names << describe(port);
        message = QStringLiteral("%1 BMS adapters found: %2; choose one with --port")
                      .arg(adapters.size())
                      .arg(names.join(QStringLiteral(", ")));
        return ExitUsage;
    }
    chosen = adapters.first();
    return ExitOk;
}

int choosePort(const QString &wanted, SerialPortEntry &chosen, PortLookup lookup)
{
    QString message;
    const int status = resolvePort(wanted, chosen, message, lookup);
    if (status != ExitOk)
        error(message);
    return status;
}

int openPort(bmslink::BmsClient &client, const SerialPortEntry &port)
{
    if (client.open(port.openName()))
        return ExitOk;
    const bmslink::PortDiagnosis diagnosis
        = bmslink::explainOpenFailure(port, client.openError(), client.openErrorText());
    error(QStringLiteral("cannot open %1: %2").arg(port.openName(), diagnosis.summary()));
    return ExitNoAdapter;
}

} // namespace cli
