#include "store/schema.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <limits>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace store {

namespace {

    // Schema 1: readings, their per-minute aggregates, link events and the packs with their
    // energy totals.
    const char *const schema1 = R"sql(
CREATE TABLE meta(
    key TEXT PRIMARY KEY NOT NULL,
    value
) WITHOUT ROWID;
CREATE TABLE packs(
    pack INTEGER PRIMARY KEY,
    id TEXT NOT NULL UNIQUE,
    first_ms INTEGER,
    last_ms INTEGER,
    readings INTEGER NOT NULL DEFAULT 0,
    gaps INTEGER NOT NULL DEFAULT 0,
    charged_wh REAL NOT NULL DEFAULT 0,
    discharged_wh REAL NOT NULL DEFAULT 0,
    charged_ah REAL NOT NULL DEFAULT 0,
    discharged_ah REAL NOT NULL DEFAULT 0,
    energy_gaps INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE readings(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    cell_count INTEGER NOT NULL,
    cell1_mv INTEGER, cell2_mv INTEGER, cell3_mv INTEGER, cell4_mv INTEGER,
    total_mv INTEGER NOT NULL,
    pack_mv INTEGER NOT NULL,
    current_ma INTEGER NOT NULL,
    actual_mah INTEGER NOT NULL,
    remaining_mah INTEGER NOT NULL,
    cycles INTEGER NOT NULL,
    soc_percent INTEGER NOT NULL,
    temperature_dc INTEGER NOT NULL,
    PRIMARY KEY(time_ms, pack)
) WITHOUT ROWID;
CREATE TABLE minutes(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    count INTEGER NOT NULL,
    cell1_mv_min, cell1_mv_max, cell1_mv_sum,
    cell2_mv_min, cell2_mv_max, cell2_mv_sum,
    cell3_mv_min, cell3_mv_max, cell3_mv_sum,
    cell4_mv_min, cell4_mv_max, cell4_mv_sum,
    total_mv_min, total_mv_max, total_mv_sum,
    pack_mv_min, pack_mv_max, pack_mv_sum,
    current_ma_min, current_ma_max, current_ma_sum,
    actual_mah_min, actual_mah_max, actual_mah_sum,
    remaining_mah_min, remaining_mah_max, remaining_mah_sum,
    cycles_min, cycles_max, cycles_sum,
    soc_percent_min, soc_percent_max, soc_percent_sum,
    temperature_dc_min, temperature_dc_max, temperature_dc_sum,
    PRIMARY KEY(time_ms, pack)
) WITHOUT ROWID;
CREATE TABLE events(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    kind TEXT NOT NULL,
    detail TEXT,
    count INTEGER NOT NULL DEFAULT 1,
    end_ms INTEGER
);
CREATE INDEX events_pack ON events(pack, time_ms);
)sql";

    // Schema 2: alarm events and the alarms active when the writer last wrote.
    const char *const migration1to2 = R"sql(
CREATE TABLE alarms(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    rule TEXT NOT NULL,
    state TEXT NOT NULL,
    severity TEXT NOT NULL,
    quantity TEXT NOT NULL,
    value REAL,
    limit_value REAL,
    cell INTEGER
);
CREATE INDEX alarms_time ON alarms(time_ms);
CREATE TABLE active_alarms(
    pack INTEGER NOT NULL,
    rule TEXT NOT NULL,
    time_ms INTEGER NOT NULL,
    severity TEXT NOT NULL,
    quantity TEXT NOT NULL,
    value REAL,
    limit_value REAL,
    cell INTEGER,
    PRIMARY KEY(pack, rule)
) WITHOUT ROWID;
)sql";

    // Schema 3: hourly aggregates beside the minutes, for long ranges read in long steps.
    const char *const migration2to3 = R"sql(
CREATE TABLE hours(
    time_ms INTEGER NOT NULL,
    pack INTEGER NOT NULL,
    count INTEGER NOT NULL,
    cell1_mv_min, cell1_mv_max, cell1_mv_sum,
    cell2_mv_min, cell2_mv_max, cell2_mv_sum,
    cell3_mv_min, cell3_mv_max, cell3_mv_sum,
    cell4_mv_min, cell4_mv_max, cell4_mv_sum,
    total_mv_min, total_mv_max, total_mv_sum,
    pack_mv_min, pack_mv_max, pack_mv_sum,
    current_ma_min, current_ma_max, current_ma_sum,
    actual_mah_min, actual_mah_max, actual_mah_sum,
    remaining_mah_min, remaining_mah_max, remaining_mah_sum,
    cycles_min, cycles_max, cycles_sum,
    soc_percent_min, soc_percent_max, soc_percent_sum,
    temperature_dc_min, temperature_dc_max, temperature_dc_sum,
    PRIMARY KEY(time_ms, pack)
) WITHOUT ROWID;
)sql";

    bool setVersion(Database &db, int version, QString &why)
    {
        const QByteArray sql = "PRAGMA user_version = " + QByteArray::number(version) + ";"
            "INSERT OR REPLACE INTO meta(key, value) VALUES('schema', "
            + QByteArray::number(version) + ");";
        if (!db.exec(sql.constData())) {
            why = db.lastError();
            return false;
        }
        return true;
    }

} // namespace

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

Identity identify(const QString &path)
{
    Identity id;
    const QFileInfo info(path);
    if (!info.exists()) {
        id.problem = OpenProblem::Missing;
        id.message = QStringLiteral("there is no store at %1").arg(path);
        return id;
    }
    const auto notAStore = [&](const QString &why) {
        id.problem = OpenProblem::NotAStore;
        id.message = QStringLiteral("%1 is not a bmstool store (%2); it is left as it is: name "
                                    "another file with --store")
                         .arg(path, why);
        return id;
    };
    if (!info.isFile())
        return notAStore(QStringLiteral("not a regular file"));
    if (info.size() == 0) {
        // What a writer killed while it created the file leaves; SQLite takes it as empty.
        id.problem = OpenProblem::Missing;
        id.message = QStringLiteral("the store %1 is empty").arg(path);
        return id;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        id.problem = OpenProblem::Failed;
        id.message = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return id;
    }
    const QByteArray header = file.read(16);
    file.close();
    if (header != QByteArray("SQLite format 3\0", 16))
        return notAStore(QStringLiteral("not an SQLite database"));

    Database db;
    QString why;
    if (!db.open(path, SQLITE_OPEN_READONLY, why)) {
        id.problem = OpenProblem::Failed;
        id.message = QStringLiteral("cannot open %1: %2").arg(path, why);
        return id;
    }
    Statement meta(db, "SELECT value FROM meta WHERE key = 'application'");
    if (!meta.isValid() || meta.step() != SQLITE_ROW || meta.text(0) != QLatin1String(ApplicationName))
        return notAStore(QStringLiteral("an SQLite database of another application"));
    id.version = int(db.scalar("PRAGMA user_version", 0));
    if (id.version > SchemaVersion) {
        id.problem = OpenProblem::NewerSchema;
        id.message = QStringLiteral("%1 was written by a newer bmstool (schema %2; this one knows "
                                    "up to %3); it is left as it is: update bmstool or name "
                                    "another file with --store")
                         .arg(path)
                         .arg(id.version)
                         .arg(SchemaVersion);
    } else if (id.version < SchemaVersion) {
        id.problem = OpenProblem::OlderSchema;
        id.message = QStringLiteral("%1 has schema %2, older than this bmstool's %3: bmsctl serve "
                                    "migrates it when it next opens it")
                         .arg(path)
                         .arg(id.version)
                         .arg(SchemaVersion);
    }
    return id;
}

bool createSchema(Database &db, int version, QString &why)
{
    if (!db.exec(schema1)
        || !db.exec("INSERT INTO meta(key, value) VALUES('application', 'bmstool'), "
                    "('created_ms', CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))")) {
        why = db.lastError();
        return false;
    }
    if (!setVersion(db, 1, why))
        return false;
    return version <= 1 || migrateSchema(db, 1, why, version);
}

bool migrateSchema(Database &db, int from, QString &why, int to)
{
    if ((from < 2 && to >= 2 && !db.exec(migration1to2))
        || (from < 3 && to >= 3 && !db.exec(migration2to3))) {
        why = db.lastError();
        return false;
    }
    if (from < 3 && to >= 3) {
        // The hours of every complete hour of minutes there are.
        Statement rollup(db, hourRollupSql().constData());
        const qint64 until
            = db.scalar("SELECT value FROM meta WHERE key = 'aggregated_until_ms'", 0) / 3600000
            * 3600000;
        rollup.bind(1, std::numeric_limits<qint64>::min());
        rollup.bind(2, until);
        Statement meta(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('hours_until_ms', ?1)");
        meta.bind(1, until);
        if (!rollup.isValid() || !rollup.run() || !meta.run()) {
            why = db.lastError();
            return false;
        }
    }
    return setVersion(db, to, why);
}

Energy packEnergy(const Statement &row, int first)
{
    Energy e;
    e.chargedWh = row.real(first);
    e.dischargedWh = row.real(first + 1);
    e.chargedAh = row.real(first + 2);
    e.dischargedAh = row.real(first + 3);
    e.gaps = row.integer(first + 4);
    return e;
}

QByteArray hourRollupSql()
{
    static const char *const fields[] = {
        "cell1_mv", "cell2_mv", "cell3_mv", "cell4_mv", "total_mv", "pack_mv",
        "current_ma", "actual_mah", "remaining_mah", "cycles", "soc_percent", "temperature_dc",
    };
    QByteArray sql = "INSERT OR REPLACE INTO hours SELECT time_ms / 3600000 * 3600000, pack, "
                     "sum(count)";
    for (const char *f : fields) {
        const QByteArray name(f);
        if (name.startsWith("cell")) {
            // A cell is given for the hour only when every minute of it gave it.
            const QByteArray all = "sum(CASE WHEN " + name + "_sum IS NULL THEN 0 ELSE count END) "
                                   "= sum(count)";
            sql += ", CASE WHEN " + all + " THEN min(" + name + "_min) END";
            sql += ", CASE WHEN " + all + " THEN max(" + name + "_max) END";
            sql += ", CASE WHEN " + all + " THEN sum(" + name + "_sum) END";
        } else {
            sql += ", min(" + name + "_min), max(" + name + "_max), sum(" + name + "_sum)";
        }
    }
    return sql + " FROM minutes WHERE time_ms >= ?1 AND time_ms < ?2 GROUP BY 1, 2";
}

WriterLock::~WriterLock()
{
    release();
}

bool WriterLock::acquire(const QString &storePath, QString &why, bool &heldByOther)
{
    heldByOther = false;
    const QByteArray path = QFile::encodeName(storePath + QStringLiteral(".lock"));
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        why = QStringLiteral("cannot open %1: %2")
                  .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        char text[32] = {};
        const ssize_t n = ::pread(m_fd, text, sizeof text - 1, 0);
        ::close(m_fd);
        m_fd = -1;
        if (error != EWOULDBLOCK) {
            why = QStringLiteral("cannot lock %1: %2")
                      .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(error)));
            return false;
        }
        heldByOther = true;
        const qint64 pid = n > 0 ? QByteArray(text, int(n)).trimmed().toLongLong() : 0;
        why = pid > 0 ? QStringLiteral("the store %1 is in use by %2; stop it first or name "
                                       "another file with --store")
                            .arg(storePath, describeProcess(pid))
                      : QStringLiteral("the store %1 is in use by another process; stop it "
                                       "first or name another file with --store")
                            .arg(storePath);
        return false;
    }
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, pid.constData(), size_t(pid.size()), 0) < 0) {
        // The lock holds without the pid; only the refusal of a second writer is less precise.
    }
    return true;
}

void WriterLock::release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

QString describeProcess(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    QString program;
    if (cmdline.open(QIODevice::ReadOnly)) {
        QList<QByteArray> parts = cmdline.readAll().split('\0');
        while (!parts.isEmpty() && parts.last().isEmpty())
            parts.removeLast();
        if (!parts.isEmpty()) {
            parts.first() = QFileInfo(QFile::decodeName(parts.first())).fileName().toLocal8Bit();
            program = QString::fromLocal8Bit(parts.mid(0, 2).join(' '));
        }
    }
    if (program.isEmpty()) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly))
            program = QString::fromLocal8Bit(comm.readAll().trimmed());
    }
    return program.isEmpty() ? QStringLiteral("pid %1").arg(pid)
                             : QStringLiteral("pid %1 (%2)").arg(pid).arg(program);
}

} // namespace store
