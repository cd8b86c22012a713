#pragma once

// A thin layer over the SQLite C interface: a connection that closes itself and prepared
// statements that finalize themselves. Nothing here knows the store's tables.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace store {

class Statement;

// A parameter bound as SQL NULL.
struct Null
{
};

class Database
{
public:
    Database() = default;
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // flags: SQLITE_OPEN_READONLY or SQLITE_OPEN_READWRITE (| SQLITE_OPEN_CREATE). The
    // connection is for one thread at a time (it may be handed to another, never shared).
    //
    // A store is a file anybody may have edited, so the connection trusts nothing in it: no
    // views or triggers run, no function is called from its schema, the schema cannot be
    // written around SQLite (defensive mode), strings and blobs are bounded, and every step of
    // a statement is cut off after stepLimitMs() or when interrupt() is called.
    bool open(const QString &path, int flags, QString &why);
    // The same for a URI ("file:…?immutable=1").
    bool openUri(const QByteArray &uri, int flags, QString &why);
    void close();
    bool isOpen() const { return m_db != nullptr; }
    sqlite3 *handle() const { return m_db; }

    // Runs one or more statements without results; false with lastError() set.
    bool exec(const char *sql);
    // The first column of the first row of a query, as an integer (def when there is none).
    qint64 scalar(const char *sql, qint64 def = 0);
    QString lastError() const;
    int lastCode() const; // the extended result code of the last failure

    // How long one step (or one exec()) may run before it fails with SQLITE_INTERRUPT.
    void setStepLimitMs(qint64 ms) { m_stepLimit = std::chrono::milliseconds(ms); }
    qint64 stepLimitMs() const { return qint64(m_stepLimit.count()); }
    // From any thread: whatever runs now fails with SQLITE_INTERRUPT, and so does every step
    // after it until clearInterrupt().
    void interrupt() { m_interrupted.store(true); }
    void clearInterrupt() { m_interrupted.store(false); }
    // Called before each step: the step's time limit starts now.
    void startStep() { m_deadline = std::chrono::steady_clock::now() + m_stepLimit; }

    // The longest string or blob a connection takes in or gives out.
    static constexpr int MaxValueBytes = 1 << 20;

private:
    static int progress(void *self);
    bool setUp(QString &why);

    sqlite3 *m_db = nullptr;
    std::chrono::milliseconds m_stepLimit{30000};
    std::chrono::steady_clock::time_point m_deadline;
    std::atomic<bool> m_interrupted{false};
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
    void bind(int index, int value) { bind(index, qint64(value)); }
    void bind(int index, Null) { bindNull(index); }
    // Bytes are bound as a blob, never as text.
    void bind(int index, const QByteArray &value) { bindBlob(index, value); }
    template<typename T>
    void bind(int index, const std::optional<T> &value)
    {
        if (value)
            bind(index, *value);
        else
            bindNull(index);
    }
    void bindNull(int index) { sqlite3_bind_null(m_stmt, index); }
    void bindBlob(int index, const QByteArray &value)
    {
        sqlite3_bind_blob(m_stmt, index, value.constData(), int(value.size()), SQLITE_TRANSIENT);
    }
    // Binds the values to ?1, ?2, … in order.
    template<typename... Values>
    void bindAll(const Values &...values)
    {
        int index = 0;
        (bind(++index, values), ...);
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step()
    {
        if (m_db)
            m_db->startStep();
        return sqlite3_step(m_stmt);
    }
    // Steps to the end (a statement without rows); true on SQLITE_DONE. Resets afterwards.
    bool run();
    // bindAll() and run(): one write of a prepared statement.
    template<typename... Values>
    bool run(const Values &...values)
    {
        bindAll(values...);
        return run();
    }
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
    // Valid until the next step or reset.
    const void *blob(int column) const { return sqlite3_column_blob(m_stmt, column); }
    int bytes(int column) const { return sqlite3_column_bytes(m_stmt, column); }

private:
    sqlite3_stmt *m_stmt = nullptr;
    Database *m_db = nullptr;
};

} // namespace store
