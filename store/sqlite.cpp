#include "store/sqlite.h"

#include <QFile>

namespace store {

Database::~Database()
{
    close();
}

bool Database::open(const QString &path, int flags, QString &why)
{
    return openUri(QFile::encodeName(path), flags & ~SQLITE_OPEN_URI, why);
}

bool Database::openUri(const QByteArray &name, int flags, QString &why)
{
    close();
    clearInterrupt();
    // Each connection is used by one thread at a time: SQLite need not lock around every call.
    const int rc
        = sqlite3_open_v2(name.constData(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        why = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db))
                   : QString::fromUtf8(sqlite3_errstr(rc));
        close();
        return false;
    }
    if (!setUp(why)) {
        close();
        return false;
    }
    return true;
}

bool Database::setUp(QString &why)
{
    sqlite3_extended_result_codes(m_db, 1);
    // A reader may meet the writer's checkpoint; wait for it rather than fail.
    sqlite3_busy_timeout(m_db, 2000);
    int on = -1;
    const bool configured
        = sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) == SQLITE_OK && on == 1
        && sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &on) == SQLITE_OK && on == 0
        && sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &on) == SQLITE_OK
        && on == 0
        && sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &on) == SQLITE_OK && on == 0
        && sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &on) == SQLITE_OK
        && on == 0;
    if (!configured) {
        why = QStringLiteral("this SQLite cannot be made to distrust a file's schema");
        return false;
    }
    sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, MaxValueBytes);
    sqlite3_limit(m_db, SQLITE_LIMIT_SQL_LENGTH, 100000);
    sqlite3_progress_handler(m_db, 1000, &Database::progress, this);
    startStep();
    return true;
}

int Database::progress(void *self)
{
    auto *db = static_cast<Database *>(self);
    return db->m_interrupted.load() || std::chrono::steady_clock::now() > db->m_deadline;
}

void Database::close()
{
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool Database::exec(const char *sql)
{
    startStep();
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

qint64 Database::scalar(const char *sql, qint64 def)
{
    Statement statement(*this, sql);
    if (statement.isValid() && statement.step() == SQLITE_ROW && !statement.isNull(0))
        return statement.integer(0);
    return def;
}

QString Database::lastError() const
{
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("not open");
}

int Database::lastCode() const
{
    return m_db ? sqlite3_extended_errcode(m_db) : SQLITE_MISUSE;
}

Statement::~Statement()
{
    sqlite3_finalize(m_stmt);
}

void Statement::finalize()
{
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
}

bool Statement::prepare(Database &db, const char *sql)
{
    finalize();
    m_db = &db;
    db.startStep();
    return sqlite3_prepare_v3(db.handle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr)
        == SQLITE_OK;
}

void Statement::bind(int index, const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

bool Statement::run()
{
    int rc;
    while ((rc = step()) == SQLITE_ROW) {
    }
    sqlite3_reset(m_stmt);
    return rc == SQLITE_DONE;
}

QString Statement::text(int column) const
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    return data ? QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column)) : QString();
}

} // namespace store
