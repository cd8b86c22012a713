#pragma once

// The store's file: what makes it a bmstool store, its schema versions and the migrations
// between them, and the lock that keeps a second writer off it.
//
// A store is an SQLite database in WAL mode whose `meta` table names the application and whose
// PRAGMA user_version is its schema version. A file that is not such a database, or of a newer
// schema than this program knows, is refused and never written to. An older one is copied
// beside itself first and then migrated in one transaction.
//
// The tables of each version and the migrations between them are in schema.cpp; opening,
// identifying and checking a file in open.cpp; the writer's lock in writerlock.cpp.

#include "store/records.h"
#include "store/sqlite.h"

#include <QString>

namespace store {

constexpr int SchemaVersion = 5;
constexpr const char *ApplicationName = "bmstool";

// $XDG_STATE_HOME/bmstool/history.sqlite (~/.local/state when it is unset); empty when neither
// names an absolute folder.
QString defaultPath();
// The default for a help text: defaultPath(), or how it is made when it is empty.
QString defaultPathText();

enum class OpenProblem {
    None,
    Missing, // no file (read side only)
    NotAStore, // not an SQLite database, one of another application, or one edited by hand
    NewerSchema,
    OlderSchema, // read side only: the writer migrates it
    Locked, // another writer holds it
    Busy, // another program holds a lock on the database itself (passes)
    Full, // no space left on its file system (passes)
    ReadOnly, // its file system is mounted read-only
    Permission, // this user may not read (or, to write, may not write) the file or its folder
    Malformed, // the file is damaged
    Failed, // the file system or SQLite refused otherwise
};

// Whether a problem goes away by itself (space freed, a lock let go): a service waits for it
// rather than stop.
bool problemPasses(OpenProblem problem);
// "full", "busy", "read-only", "permission", "locked", "malformed", "foreign", "newer", …
QString problemName(OpenProblem problem);

// How a reader opened a store.
enum class ReadMode {
    Immutable, // no writer and no WAL: the file is read as it is, no lock, nothing created
    ReadOnly, // a writer runs or left a WAL: read beside it through the WAL that is there
};

struct Identity
{
    OpenProblem problem = OpenProblem::None;
    int version = 0;
    QString message; // one line when problem != None
    ReadMode mode = ReadMode::Immutable;
};

// Opens `db` read-only on an existing store without writing a byte of it or beside it, then
// identifies it through that connection (see identifyOpen()). `db` is closed unless the result
// is None (or OlderSchema, which a reader may not read but a writer may migrate).
Identity openForReading(Database &db, const QString &path);
// What the file `db` has open is: an empty database (Missing), not a store (NotAStore), a store
// of another schema version, or one whose tables and indexes are not exactly those bmstool
// creates for its version (NotAStore: a view, a trigger, a table added or changed). Through
// SQLite only: no descriptor of the file is opened or closed beside the connection, since that
// would drop every POSIX lock the process holds on it, the writer's included.
Identity identifyOpen(Database &db, const QString &path);
// openForReading() and close: a look at a file without keeping it open.
Identity identify(const QString &path);

// Compares the schema of `db` with what createSchema(version) makes, object by object. False
// with `why` naming the first difference.
bool checkSchema(Database &db, int version, QString &why);

class WriterLock;

// The writer's side of the file: refuses what is not a store (or one of a newer schema, or one
// this user cannot write), creates a new one (its folder only when it is the default
// location's), takes `lock`, copies and migrates an older schema, and leaves `db` open in WAL
// mode after a quick_check bounded by checkLimitMs (`checkNote` says when it ran out of time).
// Through one connection only, opened after the lock.
Identity openForWriting(Database &db, WriterLock &lock, const QString &path, qint64 checkLimitMs,
                        QString &checkNote);

// A bounded quick_check: Malformed with the cure when the file is damaged; None when it is
// sound or the check ran out of time (`finished` false).
Identity checkIntegrity(Database &db, const QString &path, qint64 limitMs, bool &finished);

// The problem and the one line for a failure of `db` on `path` (its last result code and
// errno): `doing` says what failed ("open", "write", …).
Identity describeFailure(Database &db, const QString &path, const QString &doing);
// Whether an SQLite result code says the file is damaged.
bool isCorruption(int code);
// The line that says a store is damaged and how to recover it.
QString corruptionMessage(const QString &path, const QString &why);

// Creates the tables of `version` (SchemaVersion for a new store; an older one for tests of the
// migration) inside the caller's transaction.
bool createSchema(Database &db, int version, QString &why);
// Brings a store of schema `from` to `to` inside the caller's transaction.
bool migrateSchema(Database &db, int from, QString &why, int to = SchemaVersion);

// A pack's totals from the packs table's columns charged_wh, discharged_wh, charged_ah,
// discharged_ah and energy_gaps, selected in that order from column `first` of `row` on.
Energy packEnergy(const Statement &row, int first);

// The writer's lock: a file beside the store (FILE.lock) held with flock() for as long as the
// writer lives, so a process that was killed holds nothing. The holder's pid is written into it
// for the message of the one that is refused.
class WriterLock
{
public:
    WriterLock() = default;
    ~WriterLock();
    WriterLock(const WriterLock &) = delete;
    WriterLock &operator=(const WriterLock &) = delete;

    // False with `why` naming the holder ("held by pid 123 (bmsctl)") or the failure.
    bool acquire(const QString &storePath, QString &why, bool &heldByOther);
    void release();

private:
    int m_fd = -1;
};

// "pid 123 (bmsctl serve)": the program and its first argument from /proc, or "pid 123" when
// they cannot be read.
QString describeProcess(qint64 pid);

} // namespace store
