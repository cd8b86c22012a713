#pragma once

// What every bmsctl command shares: exit statuses, messages, option parsing and the choice and
// opening of the port.

#include "link/bmsclient.h"
#include "link/portlist.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QStringList>

namespace cli {

enum ExitStatus {
    ExitOk = 0,
    ExitFailed = 1, // the device answered, but the operation failed
    ExitUsage = 2, // usage or bad input; nothing was sent
    ExitNoAdapter = 3, // no adapter, or it cannot be opened
    ExitNoReply = 4, // no valid reply in time
};

// Messages go to standard error as "bmsctl: text".
void error(const QString &text);
void note(const QString &text);

// How a write of data ended. ReaderGone: the reading end of a pipe was closed (EPIPE, where
// SIGPIPE is ignored), which is how `bmsctl watch | head` says it has had enough.
enum class WriteOutcome { Written, ReaderGone, Failed };

// Writes all of `bytes` to the file descriptor, through short writes and interruptions; on
// failure `reason` is the system's ("No space left on device").
WriteOutcome writeAll(int fd, const QByteArray &bytes, QString &reason);

// "cannot write to WHERE: REASON", for a file's name or "standard output".
QString writeFailure(const QString &where, const QString &reason);

// Data to standard output, written and flushed at once. False when it did not all get there:
// then one line on standard error has said why (nothing when the reader went away), and the
// command ends with ExitFailed.
bool writeOut(const QByteArray &bytes);
// Rows as columns aligned with two spaces between them, one line each; the last column is
// not padded, and a row may have fewer columns than the others.
QByteArray alignedColumns(const QList<QStringList> &rows);
bool stderrIsTerminal();
bool stdinIsTerminal();

// The parser of one command. parse() handles --help (prints the help, status 0) and bad usage
// (one line, status 2); it returns -1 when the command should go on.
class CommandLine
{
public:
    CommandLine(const QString &command, const QString &description);
    QCommandLineParser &parser() { return m_parser; }
    void addPositional(const QString &name, const QString &description, const QString &syntax);
    int parse(const QStringList &arguments);
    // The value of an option as a number in [low, high]; false after printing a usage error.
    bool number(const QString &option, double low, double high, double &value);
    bool integer(const QString &option, qint64 low, qint64 high, qint64 &value);
    // For a command that takes no arguments: false after a usage error when one was given.
    bool noArguments();
    QString command() const { return m_command; }

private:
    QString m_command;
    QCommandLineParser m_parser;
};

// --port PORT, shared by every command that talks to a pack.
QCommandLineOption portOption();

// The ports that carry a BMS adapter, in the system's order.
QList<SerialPortEntry> bmsAdapters();

// Picks the port to use: the one `wanted` names, or, with none named, the only BMS adapter.
// Prints the reason and returns ExitUsage or ExitNoAdapter when there is none to use; ExitOk
// with `chosen` set otherwise.
//
// Full looks a device path up in the system's list too, for the adapter's USB serial number and
// product. PathAsIs opens a device path as it is: asking the system for its ports walks every
// tty through udev, most of a status reading's time, and adds nothing that reading needs.
enum class PortLookup { Full, PathAsIs };
int choosePort(const QString &wanted, SerialPortEntry &chosen,
               PortLookup lookup = PortLookup::Full);
// The same without a word: `message` says why there is none.
int resolvePort(const QString &wanted, SerialPortEntry &chosen, QString &message,
                PortLookup lookup = PortLookup::Full);

// Opens the chosen port; on failure prints why and what to do and returns ExitNoAdapter.
int openPort(bmslink::BmsClient &client, const SerialPortEntry &port);

} // namespace cli
