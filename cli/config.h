#pragma once

// What bmsctl config's subcommands share: the link to the pack, the profile files and the
// backups. Inside bmsctl only.

#include "bms/profile.h"
#include "cli/common.h"

#include <QByteArray>
#include <QCommandLineOption>
#include <QLatin1String>
#include <QString>
#include <QStringList>

namespace cli::config {

constexpr int DefaultTimeoutMs = 1000;
// Reads are safe to repeat; a write is sent once.
constexpr int ReadRetries = 1;
// The file name that stands for standard input or output.
inline constexpr QLatin1String StandardStream("-");

// ---- files (configfiles.cpp)

// Files the user did not name live here; Qt 6.4 has no state location of its own. Empty
// when the environment names no place at all.
QString stateDir();
QString systemReason(int errorNumber);
// Writes `bytes` to `path` whole or not at all: a temporary file beside it, synced, then
// given the name. Without `replace` a file that has the name by then is kept.
bool saveFile(const QString &path, const QByteArray &bytes, bool replace, QString &why);
// Creates every missing folder of `path` readable by its owner alone: backups show how a
// pack is protected.
bool makePrivateDir(const QString &path, QString &why);
QString fileLabel(const QString &path);
// The profile in `path`; prints its problems, one line each, when there are any.
bool loadProfile(const QString &command, const QString &path, bms::ProfileUse use,
                 bms::ProfileRead &result, QStringList *problems = nullptr);
// Whether a backup of `content` can go into `dir`, found out before anyone is asked: the
// folder is made and a file of that size written to disk in it and removed. An empty file
// is not enough: a full file system still has room for a name.
bool backupFolderUsable(const QString &dir, const QByteArray &content, QString &why);
// Saves `profile` under `dir` in a file of its own, never replacing one, and makes sure it
// is on disk, name included, before the write goes out: a pack that powers this machine may
// cut the power at the write.
bool writeBackup(const bms::Profile &profile, const SerialPortEntry &port, const QString &dir,
                 QString &path, QString &why);

// ---- the link and what the subcommands print (config.cpp)

struct Link
{
    SerialPortEntry port;
    bmslink::BmsClient client;
    int timeoutMs = DefaultTimeoutMs;
    // Set when a signal ended the exchange: its outcome says nothing about the link.
    bool interrupted = false;
};

int openLink(Link &link, const QString &wanted);
// Reads the configuration, asking again once when no valid reply comes.
int readConfig(Link &link, const QString &command, bms::ConfigRecord &record);
bms::Profile profileOf(const Link &link, const bms::ConfigRecord &record, bool backup = false);
// "overvoltage_mv: 4200 mV -> 4150 mV", one line per field that differs.
QStringList changeLines(const bms::ConfigRecord &from, const bms::ConfigRecord &to,
                        const QString &format);
QByteArray linesText(const QStringList &lines);
QCommandLineOption timeoutOption();
int parseTimeout(CommandLine &cmd, Link &link);
// The single FILE argument of diff and set.
bool onePositional(CommandLine &cmd, QString &file);

// ---- the subcommand that writes (configset.cpp)

int runSet(const QStringList &arguments);

} // namespace cli::config
