#pragma once

// A thin layer over the SQLite C interface: a connection that closes itself and prepared
// statements that finalize themselves. Nothing here knows the store's tables.

#include <sqlite3.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace store {

class Statement;

class Database
{
public:
    Database() = default;
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // flags: SQLITE_OPEN_READONLY or SQLITE_OPEN_READWRITE (| SQLITE_OPEN_CREATE). The
    // connection is for one thread at a time (it may be handed to another, never shared).
    bool open(const QString &path, int flags, QString &why);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    sqlite3 *handle() const { return m_db; }

    // Runs one or more statements without results; false with lastError() set.
    bool exec(const char *sql);
    // The first column of the first row of a query, as an integer (def when there is none).
    qint64 scalar(const char *sql, qint64 def = 0);
    QString lastError() const;
    int lastCode() const; // the extended result code of the last failure

private:
    sqlite3 *m_db = nullptr;
};

class Statement
{
public:
    Statement() = default;
    Statement(Database &db, const char *sql) { prepare(db, sql); }
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool prepare(Database &db, const char *sql);
    void finalize();
    bool isValid() const { return m_stmt != nullptr; }

    // 1-based parameter indexes, as SQLite numbers them.
    void bind(int index, qint64 value) { sqlite3_bind_int64(m_stmt, index, value); }
    void bind(int index, double value) { sqlite3_bind_double(m_stmt, index, value); }
    void bind(int index, const QString &value);
    void bindNull(int index) { sqlite3_bind_null(m_stmt, index); }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(m_stmt); }
    // Steps to the end (a statement without rows); true on SQLITE_DONE. Resets afterwards.
    bool run();
    void reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    // 0-based column indexes, as SQLite numbers them.
    qint64 integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    double real(int column) const { return sqlite3_column_double(m_stmt, column); }
    bool isNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    QString text(int column) const;

private:
    sqlite3_stmt *m_stmt = nullptr;
};

} // namespace store
