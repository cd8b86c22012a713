#include "store/schema.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

namespace store {

QString defaultPath()
{
    QString state = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) {
        // Not QDir::homePath(): without HOME it is "/", and the store would go to /.local.
        const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
        if (home.isEmpty() || !QDir::isAbsolutePath(home))
            return QString();
        state = home + QStringLiteral("/.local/state");
    }
    return state + QStringLiteral("/bmstool/history.sqlite");
}

QString defaultPathText()
{
    const QString path = defaultPath();
    return path.isEmpty() ? QStringLiteral("$XDG_STATE_HOME/bmstool/history.sqlite") : path;
}

bool problemPasses(OpenProblem problem)
{
    return problem == OpenProblem::Full || problem == OpenProblem::Busy;
}

QString problemName(OpenProblem problem)
{
    switch (problem) {
    case OpenProblem::None:
        return QStringLiteral("ok");
    case OpenProblem::Missing:
        return QStringLiteral("missing");
    case OpenProblem::NotAStore:
        return QStringLiteral("foreign");
    case OpenProblem::NewerSchema:
        return QStringLiteral("newer");
    case OpenProblem::OlderSchema:
        return QStringLiteral("older");
    case OpenProblem::Locked:
        return QStringLiteral("locked");
    case OpenProblem::Busy:
        return QStringLiteral("busy");
    case OpenProblem::Full:
        return QStringLiteral("full");
    case OpenProblem::ReadOnly:
        return QStringLiteral("read-only");
    case OpenProblem::Permission:
        return QStringLiteral("permission");
    case OpenProblem::Malformed:
        return QStringLiteral("malformed");
    case OpenProblem::Failed:
        return QStringLiteral("failed");
    }
    return QString();
}

namespace {

    Identity problemAt(OpenProblem problem, const QString &message)
    {
        Identity id;
        id.problem = problem;
        id.message = message;
        return id;
    }

    QString errnoText(int error)
    {
        return QString::fromLocal8Bit(std::strerror(error));
    }

    // Whether a writer holds the lock beside the store, asked without a descriptor of the
    // store itself. The probe takes the lock shared for an instant; a writer starting at that
    // instant is refused as if another held it.
    bool writerRuns(const QString &path)
    {
        const QByteArray lock = QFile::encodeName(path + QStringLiteral(".lock"));
        const int fd = ::open(lock.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd); // releases the probe's own lock, if it got one
        return held;
    }

    // "owned by root:root, mode 0644, and this runs as uid 1000": what decides a permission.
    QString ownership(const QString &path)
    {
        struct stat st;
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return QString();
        const auto name = [](const char *n, unsigned id) {
            return n ? QString::fromLocal8Bit(n) : QString::number(id);
        };
        const struct passwd *user = ::getpwuid(st.st_uid);
        const QString owner = name(user ? user->pw_name : nullptr, st.st_uid);
        const struct group *grp = ::getgrgid(st.st_gid);
        const QString group = name(grp ? grp->gr_name : nullptr, st.st_gid);
        const struct passwd *me = ::getpwuid(::geteuid());
        return QStringLiteral("owned by %1:%2, mode %3, and this runs as %4")
            .arg(owner, group, QString::number(st.st_mode & 07777, 8).rightJustified(4, QLatin1Char('0')),
                 name(me ? me->pw_name : nullptr, ::geteuid()));
    }

    bool fileSystemReadOnly(const QString &folder)
    {
        struct statvfs vfs;
        return ::statvfs(QFile::encodeName(folder).constData(), &vfs) == 0
            && (vfs.f_flag & ST_RDONLY) != 0;
    }

    QString percentEncoded(const QByteArray &path)
    {
        return QString::fromLatin1(path.toPercentEncoding("/"));
    }

    struct SchemaObject
    {
        QString type;
        QString sql;
    };

    // Every object of the schema but the statistics ANALYZE keeps (data, never run).
    bool schemaObjects(Database &db, QMap<QString, SchemaObject> &objects, QString &why)
    {
        Statement s(db, "SELECT type, name, coalesce(sql, '') FROM sqlite_schema "
                        "WHERE name NOT LIKE 'sqlite\\_stat%' ESCAPE '\\'");
        int rc = SQLITE_ERROR;
        while (s.isValid() && (rc = s.step()) == SQLITE_ROW)
            objects.insert(s.text(1), SchemaObject{s.text(0), s.text(2)});
        if (rc != SQLITE_DONE) {
            why = db.lastError();
            return false;
        }
        return true;
    }

} // namespace

bool checkSchema(Database &db, int version, QString &why)
{
    Database reference;
    QMap<QString, SchemaObject> expected, found;
    if (!reference.open(QStringLiteral(":memory:"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        why)
        || !reference.exec("BEGIN") || !createSchema(reference, version, why)
        || !schemaObjects(reference, expected, why)) {
        why = QStringLiteral("cannot make the schema %1 to compare with: %2").arg(version).arg(why);
        return false;
    }
    if (!schemaObjects(db, found, why))
        return false;
    for (auto it = found.constBegin(); it != found.constEnd(); ++it) {
        const auto want = expected.constFind(it.key());
        if (want == expected.constEnd()) {
            why = QStringLiteral("it holds the %1 %2, which bmstool does not make")
                      .arg(it->type, it.key());
            return false;
        }
        if (want->type != it->type || want->sql != it->sql) {
            why = QStringLiteral("its %1 %2 is not the one bmstool makes").arg(it->type, it.key());
            return false;
        }
    }
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        if (!found.contains(it.key())) {
            why = QStringLiteral("it lacks the %1 %2").arg(it->type, it.key());
            return false;
        }
    }
    return true;
}

bool isCorruption(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

QString corruptionMessage(const QString &path, const QString &why)
{
    // quick_check's findings come on several lines, under a heading of its own.
    QString found = why;
    found.remove(QStringLiteral("*** in database main ***"));
    found = found.simplified();
    return QStringLiteral("the store %1 is damaged (%2): stop what writes it and recover what "
                          "it holds with: sqlite3 %1 .recover | sqlite3 %1.recovered, then "
                          "name %1.recovered with --store")
        .arg(path, found);
}

Identity describeFailure(Database &db, const QString &path, const QString &doing)
{
    const int code = db.lastCode();
    const int primary = code & 0xff;
    const int error = db.isOpen() ? sqlite3_system_errno(db.handle()) : 0;
    const QString why = db.lastError();
    const QString folder = QFileInfo(path).absolutePath();
    if (isCorruption(code))
        return problemAt(OpenProblem::Malformed, corruptionMessage(path, why));
    if (primary == SQLITE_FULL || error == ENOSPC || error == EDQUOT)
        return problemAt(OpenProblem::Full,
                         QStringLiteral("cannot %1 the store %2: no space left on the file "
                                        "system of %3")
                             .arg(doing, path, folder));
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
        return problemAt(OpenProblem::Busy,
                         QStringLiteral("cannot %1 the store %2: another program holds a lock "
                                        "on it (%3)")
                             .arg(doing, path, why));
    if (error == EROFS || fileSystemReadOnly(folder))
        return problemAt(OpenProblem::ReadOnly,
                         QStringLiteral("cannot %1 the store %2: the file system of %3 is "
                                        "mounted read-only")
                             .arg(doing, path, folder));
    if (error == EACCES || error == EPERM || primary == SQLITE_READONLY
        || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN) {
        const QByteArray name = QFile::encodeName(path);
        const bool fileDenied = ::access(name.constData(), F_OK) == 0
            && ::access(name.constData(), R_OK | W_OK) != 0;
        if (fileDenied)
            return problemAt(OpenProblem::Permission,
                             QStringLiteral("cannot %1 the store %2: permission denied (%3)")
                                 .arg(doing, path, ownership(path)));
        if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
            return problemAt(OpenProblem::Permission,
                             QStringLiteral("cannot %1 the store %2: the folder %3 is not "
                                            "writable, and the store's journal (-wal, -shm) "
                                            "goes beside it (%4)")
                                 .arg(doing, path, folder, ownership(folder)));
    }
    return problemAt(OpenProblem::Failed,
                     QStringLiteral("cannot %1 the store %2: %3%4")
                         .arg(doing, path, why,
                              error ? QStringLiteral(" (%1)").arg(errnoText(error)) : QString()));
}

Identity identifyOpen(Database &db, const QString &path)
{
    Identity id;
    const auto notAStore = [&](const QString &why) {
        return problemAt(OpenProblem::NotAStore,
                         QStringLiteral("%1 is not a bmstool store (%2); it is left as it is: "
                                        "name another file with --store")
                             .arg(path, why));
    };
    Statement objects(db, "SELECT count(*) FROM sqlite_schema");
    const int rc = objects.isValid() ? objects.step() : db.lastCode();
    if ((rc & 0xff) == SQLITE_NOTADB)
        return notAStore(QStringLiteral("not an SQLite database"));
    if (rc != SQLITE_ROW)
        return describeFailure(db, path, QStringLiteral("read"));
    if (objects.integer(0) == 0) {
        // What a writer killed while it created the file leaves, or a file just made.
        id.problem = OpenProblem::Missing;
        id.message = QStringLiteral("the store %1 is empty").arg(path);
        return id;
    }
    objects.finalize();
    Statement meta(db, "SELECT value FROM meta WHERE key = 'application'");
    if (!meta.isValid() || meta.step() != SQLITE_ROW || meta.text(0) != QLatin1String(ApplicationName))
        return notAStore(QStringLiteral("an SQLite database of another application"));
    meta.finalize();
    id.version = int(db.scalar("PRAGMA user_version", 0));
    if (id.version > SchemaVersion) {
        id.problem = OpenProblem::NewerSchema;
        id.message = QStringLiteral("%1 was written by a newer bmstool (schema %2; this one knows "
                                    "up to %3); it is left as it is: update bmstool or name "
                                    "another file with --store")
                         .arg(path)
                         .arg(id.version)
                         .arg(SchemaVersion);
        return id;
    }
    QString why;
    if (id.version < 1 || !checkSchema(db, id.version, why)) {
        if (id.version < 1)
            why = QStringLiteral("its schema version is %1").arg(id.version);
        return notAStore(QStringLiteral("a bmstool store changed by hand: %1").arg(why));
    }
    if (id.version < SchemaVersion) {
        id.problem = OpenProblem::OlderSchema;
        id.message = QStringLiteral("%1 has schema %2, older than this bmstool's %3: bmsctl serve "
                                    "migrates it when it next opens it")
                         .arg(path)
                         .arg(id.version)
                         .arg(SchemaVersion);
    }
    return id;
}

Identity openForReading(Database &db, const QString &path)
{
    db.close();
    const QFileInfo info(path);
    if (!info.exists())
        return problemAt(OpenProblem::Missing, QStringLiteral("there is no store at %1").arg(path));
    if (!info.isFile())
        return problemAt(OpenProblem::NotAStore,
                         QStringLiteral("%1 is not a bmstool store (not a regular file); it is "
                                        "left as it is: name another file with --store")
                             .arg(path));
    if (info.size() == 0)
        return problemAt(OpenProblem::Missing, QStringLiteral("the store %1 is empty").arg(path));
    const QByteArray name = QFile::encodeName(info.absoluteFilePath());
    if (::access(name.constData(), R_OK) != 0)
        return problemAt(OpenProblem::Permission,
                         QStringLiteral("cannot read the store %1: permission denied (%2)")
                             .arg(path, ownership(path)));
    const QFileInfo wal(path + QStringLiteral("-wal"));
    const bool writer = writerRuns(path);
    Identity id;
    QString why;
    if (!writer && !(wal.exists() && wal.size() > 0)) {
        // Nobody writes it: read it as it is, with no lock and no -wal or -shm made beside it.
        id.mode = ReadMode::Immutable;
        const QByteArray uri = "file:" + percentEncoded(name).toLatin1() + "?immutable=1";
        if (!db.openUri(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, why))
            return problemAt(OpenProblem::Failed,
                             QStringLiteral("cannot open %1: %2").arg(path, why));
    } else {
        // The WAL holds what the writer wrote last: read through it, and through the -shm that
        // indexes it, which must exist or be creatable.
        id.mode = ReadMode::ReadOnly;
        const QString shm = path + QStringLiteral("-shm");
        const QString folder = info.absolutePath();
        if (!QFileInfo::exists(shm) && ::access(QFile::encodeName(folder).constData(), W_OK) != 0)
            return problemAt(
                OpenProblem::Permission,
                writer ? QStringLiteral("cannot read the store %1: its writer runs but there is "
                                        "no %2, and %3 is not writable to make one (%4)")
                             .arg(path, shm, folder, ownership(folder))
                       : QStringLiteral("cannot read the store %1: a writer that did not close "
                                        "it (killed, or a crash) left %1-wal, which needs %2, "
                                        "and %3 is not writable to make one (%4); start bmsctl "
                                        "serve on it once, or read it as its owner")
                             .arg(path, shm, folder, ownership(folder)));
        if (!db.open(path, SQLITE_OPEN_READONLY, why))
            return problemAt(OpenProblem::Failed,
                             QStringLiteral("cannot open %1: %2").arg(path, why));
    }
    const ReadMode mode = id.mode;
    id = identifyOpen(db, path);
    id.mode = mode;
    if (id.problem != OpenProblem::None && id.problem != OpenProblem::OlderSchema)
        db.close();
    return id;
}

Identity identify(const QString &path)
{
    Database db;
    return openForReading(db, path);
}

Identity checkIntegrity(Database &db, const QString &path, qint64 limitMs, bool &finished)
{
    finished = false;
    const qint64 before = db.stepLimitMs();
    db.setStepLimitMs(limitMs);
    Statement check(db, "PRAGMA quick_check(1)");
    const int rc = check.isValid() ? check.step() : db.lastCode();
    const QString result = rc == SQLITE_ROW ? check.text(0) : QString();
    const int code = db.lastCode();
    check.finalize();
    db.setStepLimitMs(before);
    if (rc == SQLITE_ROW) {
        finished = true;
        if (result == QLatin1String("ok"))
            return Identity();
        return problemAt(OpenProblem::Malformed, corruptionMessage(path, result));
    }
    if ((code & 0xff) == SQLITE_INTERRUPT)
        return Identity();
    finished = true;
    return describeFailure(db, path, QStringLiteral("check"));
}

Identity openForWriting(Database &db, WriterLock &lock, const QString &path, qint64 checkLimitMs,
                        QString &checkNote)
{
    checkNote.clear();
    Identity id = identify(path);
    if (id.problem != OpenProblem::None && id.problem != OpenProblem::Missing
        && id.problem != OpenProblem::OlderSchema)
        return id;
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    if (!QFileInfo(folder).isDir()) {
        // Only the default location is made: a folder named by hand that is not there is more
        // likely a typo than a wish for a new, empty store.
        if (info.absoluteFilePath() != QFileInfo(defaultPath()).absoluteFilePath())
            return problemAt(OpenProblem::Failed,
                             QStringLiteral("the folder %1 of the store %2 does not exist: "
                                            "create it first, or name another file with --store")
                                 .arg(folder, path));
        if (!QDir().mkpath(folder))
            return problemAt(OpenProblem::Failed,
                             QStringLiteral("cannot create the folder %1 (%2)")
                                 .arg(folder, errnoText(errno)));
    }
    QString why;
    bool held = false;
    if (!lock.acquire(path, why, held)) {
        const int error = errno;
        if (held)
            return problemAt(OpenProblem::Locked, why);
        if (error == ENOSPC || error == EDQUOT)
            return problemAt(OpenProblem::Full,
                             QStringLiteral("cannot create the store %1: no space left on the "
                                            "file system of %2")
                                 .arg(path, folder));
        if (error == EROFS)
            return problemAt(OpenProblem::ReadOnly,
                             QStringLiteral("cannot write the store %1: the file system of %2 "
                                            "is mounted read-only")
                                 .arg(path, folder));
        if (error == EACCES || error == EPERM) {
            const auto denied = [](const QString &file) {
                const QByteArray name = QFile::encodeName(file);
                return ::access(name.constData(), F_OK) == 0
                    && ::access(name.constData(), W_OK) != 0;
            };
            const QString lockPath = path + QStringLiteral(".lock");
            if (denied(path))
                return problemAt(OpenProblem::Permission,
                                 QStringLiteral("cannot write the store %1: permission denied "
                                                "(%2)")
                                     .arg(path, ownership(path)));
            if (denied(lockPath))
                return problemAt(OpenProblem::Permission,
                                 QStringLiteral("cannot write the store %1: permission denied "
                                                "for its lock %2 (%3)")
                                     .arg(path, lockPath, ownership(lockPath)));
            return problemAt(OpenProblem::Permission,
                             QStringLiteral("cannot write the store %1: the folder %2 is not "
                                            "writable (%3)")
                                 .arg(path, folder, ownership(folder)));
        }
        return problemAt(OpenProblem::Failed, why);
    }
    if (!db.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, why)) {
        if (fileSystemReadOnly(folder))
            return problemAt(OpenProblem::ReadOnly,
                             QStringLiteral("cannot write the store %1: the file system of %2 "
                                            "is mounted read-only")
                                 .arg(path, folder));
        if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
            return problemAt(OpenProblem::Permission,
                             QStringLiteral("cannot write the store %1: the folder %2 is not "
                                            "writable (%3)")
                                 .arg(path, folder, ownership(folder)));
        return problemAt(OpenProblem::Failed, QStringLiteral("cannot open %1: %2").arg(path, why));
    }
    if (sqlite3_db_readonly(db.handle(), "main") == 1) {
        // SQLite falls back to reading a file it may not write; a writer must not.
        Identity refused = fileSystemReadOnly(folder)
            ? problemAt(OpenProblem::ReadOnly,
                        QStringLiteral("cannot write the store %1: the file system of %2 is "
                                       "mounted read-only")
                            .arg(path, folder))
            : problemAt(OpenProblem::Permission,
                        QStringLiteral("cannot write the store %1: permission denied (%2)")
                            .arg(path, ownership(path)));
        db.close();
        return refused;
    }
    // Under the lock and through the writer's own connection: what the file is now decides.
    id = identifyOpen(db, path);
    const bool fresh = id.problem == OpenProblem::Missing;
    if (id.problem != OpenProblem::None && !fresh && id.problem != OpenProblem::OlderSchema) {
        db.close();
        return id;
    }
    const auto failed = [&](const QString &doing) {
        Identity f = describeFailure(db, path, doing);
        if (!sqlite3_get_autocommit(db.handle()))
            db.exec("ROLLBACK");
        db.close();
        return f;
    };
    if (!fresh) {
        bool finished = false;
        Identity check = checkIntegrity(db, path, checkLimitMs, finished);
        if (check.problem != OpenProblem::None) {
            db.close();
            return check;
        }
        if (!finished)
            checkNote = QStringLiteral("the check of %1 did not finish within %2 s; it is used "
                                       "unchecked")
                            .arg(path)
                            .arg(double(checkLimitMs) / 1000.0);
    }
    if (id.problem == OpenProblem::OlderSchema) {
        // A copy first, made through SQLite so that what the WAL holds is in it.
        QString copy = path + QStringLiteral(".schema%1.bak").arg(id.version);
        for (int n = 2; QFileInfo::exists(copy); ++n)
            copy = path + QStringLiteral(".schema%1.%2.bak").arg(id.version).arg(n);
        Database to;
        if (!to.open(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, why)) {
            db.close();
            return problemAt(OpenProblem::Failed,
                             QStringLiteral("cannot copy %1 before migrating it: %2").arg(path, why));
        }
        sqlite3_backup *backup = sqlite3_backup_init(to.handle(), "main", db.handle(), "main");
        const bool copied = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        sqlite3_backup_finish(backup);
        if (!copied) {
            Identity f = describeFailure(to, copy, QStringLiteral("write the copy of"));
            f.message = QStringLiteral("cannot copy %1 to %2 before migrating it: %3")
                            .arg(path, copy, f.message);
            to.close();
            QFile::remove(copy);
            db.close();
            return f;
        }
    }
    if (!db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                 "PRAGMA journal_size_limit = 4194304"))
        return failed(QStringLiteral("set up"));
    if (fresh || id.problem == OpenProblem::OlderSchema) {
        if (!db.exec("BEGIN IMMEDIATE"))
            return failed(QStringLiteral("write"));
        QString schemaWhy;
        const bool ok = fresh ? createSchema(db, SchemaVersion, schemaWhy)
                              : migrateSchema(db, id.version, schemaWhy);
        if (!ok || !db.exec("COMMIT"))
            return failed(fresh ? QStringLiteral("create") : QStringLiteral("migrate"));
    } else if (!db.exec("BEGIN IMMEDIATE; ROLLBACK")) {
        // Writable as a file is not enough: the journal beside it must be writable too.
        return failed(QStringLiteral("write"));
    }
    return Identity();
}

} // namespace store
