#include "store/aggregate.h"

namespace store {

namespace {

    constexpr int CellFields = 4;

    void putVarint(QByteArray &out, quint64 v)
    {
        while (v >= 0x80) {
            out.append(char((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out.append(char(v));
    }

    bool getVarint(const unsigned char *&p, const unsigned char *end, quint64 &v)
    {
        v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p == end)
                return false;
            const unsigned char b = *p++;
            v |= quint64(b & 0x7f) << shift;
            if (!(b & 0x80))
                return true;
        }
        return false;
    }

    quint64 zigzag(qint64 v)
    {
        return (quint64(v) << 1) ^ quint64(v >> 63);
    }

    qint64 unzigzag(quint64 v)
    {
        return qint64(v >> 1) ^ -qint64(v & 1);
    }

} // namespace

void Aggregate::addReading(const qint64 (&values)[FieldCount], int cellsCarried)
{
    ++count;
    for (int f = 0; f < FieldCount; ++f) {
        if (f < CellFields && f >= cellsCarried)
            continue;
        FieldStats &s = fields[f];
        const qint64 v = values[f];
        if (s.count == 0) {
            s.min = v;
            s.max = v;
        } else {
            s.min = qMin(s.min, v);
            s.max = qMax(s.max, v);
        }
        s.sum += v;
        ++s.count;
    }
}

void Aggregate::addReading(const bms::StatusRecord &r)
{
    const qint64 values[FieldCount] = {
        r.cellMillivolts[0],    r.cellMillivolts[1],      r.cellMillivolts[2],
        r.cellMillivolts[3],    r.totalMillivolts,        r.packMillivolts,
        r.currentMilliamps,     r.actualCapacityMah,      r.remainingCapacityMah,
        r.cycleCount,           r.stateOfCharge,          r.temperatureDeci,
    };
    addReading(values, r.cellsCarried);
}

void Aggregate::merge(const Aggregate &other)
{
    count += other.count;
    for (int f = 0; f < FieldCount; ++f) {
        const FieldStats &o = other.fields[f];
        if (o.count == 0)
            continue;
        FieldStats &s = fields[f];
        if (s.count == 0) {
            s.min = o.min;
            s.max = o.max;
        } else {
            s.min = qMin(s.min, o.min);
            s.max = qMax(s.max, o.max);
        }
        s.sum += o.sum;
        s.count += o.count;
    }
}

FieldStats Aggregate::stats(int field) const
{
    FieldStats s = fields[field];
    s.present = carries(field);
    return s;
}

QByteArray Aggregate::encode() const
{
    QByteArray out;
    out.reserve(64);
    quint8 cells = 0;
    for (int f = 0; f < CellFields; ++f) {
        if (carries(f))
            cells |= quint8(1u << f);
    }
    out.append(char(cells));
    for (int f = 0; f < FieldCount; ++f) {
        // A cell some reading lacked is not kept: its statistics would mislead.
        if (f < CellFields && !(cells & (1u << f)))
            continue;
        const FieldStats &s = fields[f];
        putVarint(out, zigzag(s.min));
        putVarint(out, quint64(s.max - s.min));
        putVarint(out, quint64(s.sum - count * s.min));
    }
    return out;
}

bool Aggregate::decode(const void *data, int size, qint64 count, Aggregate &out)
{
    out = Aggregate();
    out.count = count;
    const auto *p = static_cast<const unsigned char *>(data);
    const unsigned char *end = p + size;
    if (size < 1 || count <= 0)
        return false;
    const quint8 cells = *p++;
    for (int f = 0; f < FieldCount; ++f) {
        if (f < CellFields && !(cells & (1u << f)))
            continue;
        quint64 min, spread, excess;
        if (!getVarint(p, end, min) || !getVarint(p, end, spread) || !getVarint(p, end, excess))
            return false;
        FieldStats &s = out.fields[f];
        s.min = unzigzag(min);
        s.max = s.min + qint64(spread);
        s.sum = count * s.min + qint64(excess);
        s.count = count;
    }
    return p == end;
}

} // namespace store
