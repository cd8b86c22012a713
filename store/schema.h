#pragma once

// The store's file: what makes it a bmstool store, its schema versions and the migrations
// between them, and the lock that keeps a second writer off it.
//
// A store is an SQLite database in WAL mode whose `meta` table names the application and whose
// PRAGMA user_version is its schema version. A file that is not such a database, or of a newer
// schema than this program knows, is refused and never written to. An older one is copied
// beside itself first and then migrated in one transaction.

#include "store/records.h"
#include "store/sqlite.h"

#include <QString>

namespace store {

constexpr int SchemaVersion = 3;
constexpr const char *ApplicationName = "bmstool";

// $XDG_STATE_HOME/bmstool/history.sqlite (~/.local/state when it is unset); empty when neither
// names an absolute folder.
QString defaultPath();
// The default for a help text: defaultPath(), or how it is made when it is empty.
QString defaultPathText();

enum class OpenProblem {
    None,
    Missing, // no file (read side only)
    NotAStore, // not an SQLite database, or one of another application
    NewerSchema,
    OlderSchema, // read side only: the writer migrates it
    Locked, // another writer holds it
    Failed, // the file system or SQLite refused
};

struct Identity
{
    OpenProblem problem = OpenProblem::None;
    int version = 0;
    QString message; // one line when problem != None
};

// Looks at an existing file without changing a byte of it: its header, then, read-only, its
// meta table and schema version.
Identity identify(const QString &path);

// Creates the tables of `version` (SchemaVersion for a new store; an older one for tests of the
// migration) inside the caller's transaction.
bool createSchema(Database &db, int version, QString &why);
// Brings a store of schema `from` to `to` inside the caller's transaction.
bool migrateSchema(Database &db, int from, QString &why, int to = SchemaVersion);

// The statement that builds the hours of [?1, ?2) from their minutes (INSERT OR REPLACE).
QByteArray hourRollupSql();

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
