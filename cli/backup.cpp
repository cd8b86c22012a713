// bmsctl backup: a consistent copy of a store, also while serve writes it. A store is a database
// in WAL mode: what serve wrote last may be only in FILE-wal, so a copy of the file alone (cp,
// rsync, a backup tool that takes one file at a time) can lack hours of readings or be torn.
// SQLite's backup API copies what one read transaction sees, WAL included, into one file.

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/historyout.h"
#include "store/schema.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

namespace cli {

namespace {

    QString systemError(int error)
    {
        return QString::fromLocal8Bit(std::strerror(error));
    }

} // namespace

int runBackup(const QStringList &arguments)
{
    CommandLine cmd(
        QStringLiteral("backup"),
        QStringLiteral("Copies a store into one file OUT, consistent even while bmsctl serve "
                       "writes it\n(SQLite's backup API: what the store's -wal holds is in the "
                       "copy). The copy is\na store of its own: bmsctl history --store OUT "
                       "reads it.\nExit status 1: the copy failed; 2: bad usage, no store, not "
                       "a store, OUT exists."));
    QCommandLineParser &p = cmd.parser();
    addHistoryStoreOption(p);
    p.addOption({QStringLiteral("force"), QStringLiteral("Replace OUT if it exists.")});
    cmd.addPositional(QStringLiteral("OUT"), QStringLiteral("The file to write the copy to."),
                      QStringLiteral("OUT"));
    if (const int status = cmd.parse(arguments); status >= 0)
        return status;
    const QStringList positional = p.positionalArguments();
    if (positional.size() != 1) {
        error(QStringLiteral("backup: name one file to copy the store to (bmsctl backup --store "
                             "FILE OUT)"));
        return ExitUsage;
    }
    const QString out = positional.first();
    const bool force = p.isSet(QStringLiteral("force"));
    QString path;
    if (const int status = historyStorePath(QStringLiteral("backup"), p, path); status != ExitOk)
        return status;
    if (QFileInfo(out).absoluteFilePath() == QFileInfo(path).absoluteFilePath()) {
        error(QStringLiteral("backup: %1 is the store itself; name another file").arg(out));
        return ExitUsage;
    }
    if (QFileInfo::exists(out) && !force) {
        error(QStringLiteral("backup: %1 exists; --force replaces it").arg(out));
        return ExitUsage;
    }

    store::Database from;
    const store::Identity id = store::openForReading(from, path);
    if (id.problem != store::OpenProblem::None && id.problem != store::OpenProblem::OlderSchema) {
        error(QStringLiteral("backup: %1").arg(id.message));
        return id.problem == store::OpenProblem::Malformed ? ExitFailed : ExitUsage;
    }

    // Written beside OUT under another name and moved there once complete: a copy that fails
    // halfway never looks like a backup.
    const QFileInfo target(out);
    QTemporaryFile partial(target.absolutePath() + QStringLiteral("/.") + target.fileName()
                           + QStringLiteral(".XXXXXX"));
    if (!partial.open()) {
        error(QStringLiteral("backup: cannot write in %1: %2")
                  .arg(target.absolutePath(), partial.errorString()));
        return ExitUsage;
    }
    partial.close();
    store::Database to;
    QString why;
    if (!to.open(partial.fileName(), SQLITE_OPEN_READWRITE, why)) {
        error(QStringLiteral("backup: cannot write %1: %2").arg(partial.fileName(), why));
        return ExitFailed;
    }
    sqlite3_backup *backup = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
    // One step: a single read transaction, so the copy is one moment of the store.
    const int rc = backup ? sqlite3_backup_step(backup, -1) : to.lastCode();
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        const store::Identity failed = store::describeFailure(to, out, QStringLiteral("write"));
        error(QStringLiteral("backup: cannot copy %1: %2 (%3)")
                  .arg(path, failed.message, QString::fromUtf8(sqlite3_errstr(rc))));
        return ExitFailed;
    }
    // The copy stands alone: no -wal of its own is left beside it.
    if (!to.exec("PRAGMA journal_mode = DELETE")) {
        error(QStringLiteral("backup: cannot finish %1: %2").arg(out, to.lastError()));
        return ExitFailed;
    }
    to.close();
    from.close();
    const QByteArray partialName = QFile::encodeName(partial.fileName());
    const QByteArray outName = QFile::encodeName(out);
    if (force ? std::rename(partialName.constData(), outName.constData()) != 0
              : ::link(partialName.constData(), outName.constData()) != 0) {
        const int e = errno;
        error(e == EEXIST ? QStringLiteral("backup: %1 exists; --force replaces it").arg(out)
                          : QStringLiteral("backup: cannot write %1: %2").arg(out, systemError(e)));
        return e == EEXIST ? ExitUsage : ExitFailed;
    }
    if (force)
        partial.setAutoRemove(false);
    note(QStringLiteral("backup: %1 copied to %2 (%3 MB)")
             .arg(path, out, QString::number(double(QFileInfo(out).size()) / 1e6, 'f', 1)));
    return ExitOk;
}

} // namespace cli
