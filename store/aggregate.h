#pragma once

// The statistics of a run of readings (a minute, an hour, a step of a query): count, and per
// field min, max and sum, and how they are kept in the store.
//
// A stored aggregate is one BLOB beside its count: a byte with a bit for each cell that every
// reading of the run carried, then per field (the absent cells left out) three unsigned
// varints of 7 bits a byte: the minimum (zigzag, so small negatives stay short), max − min,
// and sum − count × min. Readings of one pack vary little within a minute or an hour, so most
// of these are one or two bytes: a minute of twelve fields costs about 50 bytes where twelve
// triples of SQLite integers cost about 120.

#include "store/records.h"

#include <QByteArray>

namespace store {

struct Aggregate
{
    qint64 count = 0;
    FieldStats fields[FieldCount]; // fields[f].count: the readings that carried it

    // One reading: values in Field order; cellsCarried of the four cells are given.
    void addReading(const qint64 (&values)[FieldCount], int cellsCarried);
    void addReading(const bms::StatusRecord &record);
    void merge(const Aggregate &other);
    // Every reading of the run carried the field.
    bool carries(int field) const { return count > 0 && fields[field].count == count; }
    // FieldStats with `present` set as carries() says.
    FieldStats stats(int field) const;

    QByteArray encode() const;
    // False for bytes that are not an encoded aggregate of `count` readings.
    static bool decode(const void *data, int size, qint64 count, Aggregate &out);
};

} // namespace store
